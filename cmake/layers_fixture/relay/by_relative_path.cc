// Climbs by a relative path.
#include "../proxy/vless.h"
