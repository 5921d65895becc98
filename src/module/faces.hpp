// Registration of every published callable; init.cpp calls these in the namespace order.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::module {

namespace py = pybind11;

void add_min_pos(py::dict ns);                    // lars/lars_face.cpp
void add_lars(py::dict ns);                       // lars/lars_face.cpp
void add_mssql(py::dict ns);                      // modelstore/mssql.cpp
void add_model_lookups(py::dict ns);              // modelstore/lookup.cpp
void add_pca(py::dict ns);                        // monitor/pca_face.cpp
void add_get_history_value(py::dict ns);          // historian/client.cpp
void add_main(py::dict ns);                       // module/request.cpp

}  // namespace kelvane::module
