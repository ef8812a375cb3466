/* Stands in for GLib's own header of this name: the public API is all that
 * gkeyfile.c takes from it. */
#include <glib.h>
