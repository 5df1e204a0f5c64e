// The interface is header-only; this anchors its vtable in the library.
#include "hubkit/hub_client.hpp"
