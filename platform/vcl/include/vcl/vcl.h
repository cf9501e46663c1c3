#pragma once
// The whole headless class library.

#include "vcl/actions_menus.h"
#include "vcl/classes.h"
#include "vcl/controls.h"
#include "vcl/forms.h"
#include "vcl/input.h"
#include "vcl/std_controls.h"
#include "vcl/thread.h"
#include "vcl/tray.h"
#include "vcl/tree_view.h"
