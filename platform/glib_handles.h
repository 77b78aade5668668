// Owners for GLib and GIO handles: one template instead of a deleter per type, so every handle
// is freed by the function GLib documents for it, whichever way the owning scope ends.
// Descriptors: base/unique_fd.h.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <memory>

#include "base/unique_fd.h"

namespace qm {

template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

// A handle of type T freed with Free (g_bytes_unref, g_error_free, ...).
template <typename T, auto Free>
using GlibPtr = std::unique_ptr<T, FreeWith<Free>>;

// Any GObject: g_object_unref.
template <typename T>
using GObjectPtr = GlibPtr<T, g_object_unref>;

using GAsyncResultPtr = GObjectPtr<GAsyncResult>;
using GBytesPtr = GlibPtr<GBytes, g_bytes_unref>;
using GErrorPtr = GlibPtr<GError, g_error_free>;
using GUriPtr = GlibPtr<GUri, g_uri_unref>;
using GVariantPtr = GlibPtr<GVariant, g_variant_unref>;
using GHashTablePtr = GlibPtr<GHashTable, g_hash_table_unref>;
using GSourcePtr = GlibPtr<GSource, g_source_unref>;
using GCharPtr = GlibPtr<gchar, g_free>;

// A source this code attached and holds a reference to: detached from its context (its
// callback never runs again), released, and the holder left empty for the next one.
inline void dropSource(GSource*& source) noexcept {
  if (!source) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

inline void freeObjectList(GList* list) noexcept { g_list_free_full(list, g_object_unref); }
// A list of GObjects, each unreferenced with the list.
using GObjectListPtr = GlibPtr<GList, freeObjectList>;

}  // namespace qm
