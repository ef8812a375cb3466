/* Stands in for the config.h of a GLib build, so that one release's
 * gkeyfile.c compiles alone against the system's GLib headers: what a
 * newer gkeyfile.c calls that an older GLib lacks is given here by the
 * older GLib's own equivalent. */
#include <glib.h>
#include <glib/gstdio.h>

#define GETTEXT_PACKAGE "glib20"

#if !GLIB_CHECK_VERSION(2, 76, 0)
static inline gboolean g_clear_fd(int *fd_ptr, GError **error)
{
  int fd = *fd_ptr;
  *fd_ptr = -1;
  return fd < 0 ? TRUE : g_close(fd, error);
}

#define g_free_sized(mem, size) g_free(mem)
#define g_string_free_and_steal(string) g_string_free((string), FALSE)

static inline gint compare_pointed_values(gconstpointer a, gconstpointer b, gpointer compare)
{
  return ((GCompareFunc) compare)(*(gconstpointer *) a, *(gconstpointer *) b);
}
#define g_ptr_array_sort_values(array, compare) \
  g_ptr_array_sort_with_data((array), compare_pointed_values, (gpointer) (compare))
#endif
