#include "lars/lars.hpp"
