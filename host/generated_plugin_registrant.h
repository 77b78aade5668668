// Written by hand, not generated; see generated_plugin_registrant.cc.
#pragma once

#include "platform/view/qm_view.h"

// Registers the native plugins with the view's plugin registry.
void register_plugins(QmView* view);
