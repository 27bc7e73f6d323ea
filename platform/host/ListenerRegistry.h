// The per-instance list of listener registrations (see ListenerRegistry.cpp).
#pragma once

#include "platform/internal/ComponentRecords.h"

namespace cathedrix::listeners {

// The listener hooks of an open instance; with create, installs this copy's
// when none are there yet. NULL for a handle that is no open instance (or
// hooks of an unknown layout). Any thread.
ComponentListenerHooks* InstanceHooks(ComponentInstance instance, bool create);

}  // namespace cathedrix::listeners
