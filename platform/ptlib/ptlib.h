// The portable tools layer: the PTLib facilities the SIP stack uses, over
// the C++ standard library.
#pragma once

#include "ptlib/ptypes.h"
#include "ptlib/passert.h"
#include "ptlib/pobject.h"
#include "ptlib/pcontainer.h"
#include "ptlib/pstring.h"
#include "ptlib/psync.h"
#include "ptlib/pprocess.h"
