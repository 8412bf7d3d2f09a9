// The table of supported still-image devices lives beside the seam, where
// the backends that take such devices read it too.
#pragma once

#include "platform/supported_scanners.h"
