// GNUstep's headers look for the blocks runtime under the name the libobjc2 runtime gives it; the
// compiler-rt blocks runtime (libblocksruntime-dev) declares the same functions in <Block.h>.
#pragma once

#include <Block.h>
