// The one header through which the library reaches the Windows API subset it is written
// against. Everything below is declared by this project from the documented behaviour and
// implemented over Linux (src/platform/linux) or a simulated system (src/platform/sim).
#pragma once

#include "platform/win/Hid.h"
#include "platform/win/Kernel.h"
#include "platform/win/Net.h"
#include "platform/win/Types.h"
#include "platform/win/User.h"
