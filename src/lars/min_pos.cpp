#include "lars/min_pos.hpp"
