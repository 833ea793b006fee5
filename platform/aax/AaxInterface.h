#pragma once

// Our AAX interface layer, whole: description, parameters, the parameters
// object, the host processor, and the GUI object with the view container
// that joins the editor with the plug-in's window.

#include "platform/aax/AaxDescription.h"
#include "platform/aax/AaxEffectGUI.h"
#include "platform/aax/AaxEffectParameters.h"
#include "platform/aax/AaxHostProcessor.h"
#include "platform/aax/AaxParameters.h"
#include "platform/aax/AaxTypes.h"
