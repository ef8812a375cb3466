/* Stands in for GLib's own header of this name: the check reads no
 * message, so none is translated. */
#include <glib.h>

#define _(String) (String)
#define P_(String) (String)
#define C_(Context, String) (String)
#define N_(String) (String)
#define I_(String) (String)
