#include "monitor/pca.hpp"
