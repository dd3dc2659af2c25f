#include "platform/db/connection.h"
#include "platform/db/dataset.h"
