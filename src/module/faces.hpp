// Every registration, in the namespace's documented order: a face's subsystem namespace and the
// function there that publishes its callables. A new callable is one face file and one line here.
#pragma once

#include "module/function.hpp"

// clang-format off
#define KELVANE_REGISTRATIONS(X)        \
  X(lars, add_min_pos)                  \
  X(lars, add_lars)                     \
  X(modelstore, add_mssql)              \
  X(modelstore, add_model_lookups)      \
  X(monitor, add_pca)                   \
  X(historian, add_get_history_value)   \
  X(module, add_main)
// clang-format on

#define KELVANE_DECLARE_REGISTRATION(subsystem, add) \
  namespace subsystem {                              \
  void add(module::Namespace& ns);                   \
  }

namespace kelvane {
KELVANE_REGISTRATIONS(KELVANE_DECLARE_REGISTRATION)
}  // namespace kelvane

#undef KELVANE_DECLARE_REGISTRATION
