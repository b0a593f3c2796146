#include "session/QXSingleton.h"

namespace QX {
template class Singleton<QXMediaAirPlayServer>;
}  // namespace QX
