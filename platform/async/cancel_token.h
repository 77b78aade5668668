// A cancel token over GCancellable, shared by whoever holds a copy.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace qm {

class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool isCancelled() const;
  // The underlying cancellable; valid as long as any copy of the token lives.
  GCancellable* gobj() const { return _cancellable.get(); }

 private:
  std::shared_ptr<GCancellable> _cancellable;
};

}  // namespace qm
