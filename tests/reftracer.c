/* A reference tracer for the tests (CPython 3.13+): counts the exact floats the interpreter is
 * told are made and freed while it is installed. */
#include <Python.h>

static Py_ssize_t made, freed;
static PyRefTracer previous;
static void *previous_data;

static int count_floats(PyObject *op, PyRefTracerEvent event, void *data) {
  (void)data;
  if (op != NULL && Py_IS_TYPE(op, &PyFloat_Type)) {
    if (event == PyRefTracer_CREATE) made++;
    if (event == PyRefTracer_DESTROY) freed++;
  }
  return 0;
}

int start_counting(void) {
  made = freed = 0;
  previous = PyRefTracer_GetTracer(&previous_data);
  return PyRefTracer_SetTracer(count_floats, NULL);
}

int stop_counting(void) { return PyRefTracer_SetTracer(previous, previous_data); }

Py_ssize_t floats_made(void) { return made; }

Py_ssize_t floats_freed(void) { return freed; }
