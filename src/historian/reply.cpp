#include "historian/reply.hpp"
