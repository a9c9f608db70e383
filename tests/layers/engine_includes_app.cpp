// Compiled as part of engine/: an upward include, which must not be found.
#include "app/daemon.h"
