/* Stands in for GLib's own header of this name. */
#include <glib/gstdio.h>
