// The whole public interface of the tracing library.
#ifndef QUINDRAL_QUINDRAL_H
#define QUINDRAL_QUINDRAL_H

#include "quindral/IFlushStorage.h"
#include "quindral/Mutex.h"
#include "quindral/TraceManager.h"
#include "quindral/TraceScope.h"

#endif
