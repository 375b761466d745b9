// Compiles the meta-object of the empty AndroidInterface class.
#include "androidinterface.h"
