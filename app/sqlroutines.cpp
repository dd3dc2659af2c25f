#include "app/sqlroutines.h"
