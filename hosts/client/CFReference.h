// Owns one reference to a Core Foundation object (a class-info state, a
// property list read from a file) and releases it when it goes. Not shared
// between threads.
#pragma once

#include "platform/CoreFoundation.h"

namespace cathedrix {

class CFReference {
 public:
  // Takes over the reference the caller holds (NULL is fine).
  explicit CFReference(CFTypeRef object = nullptr) : object_(object) {}
  ~CFReference() {
    if (object_) CFRelease(object_);
  }
  CFReference(CFReference&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  CFReference& operator=(CFReference&& other) noexcept {
    if (this != &other) {
      if (object_) CFRelease(object_);
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  CFReference(const CFReference&) = delete;
  CFReference& operator=(const CFReference&) = delete;

  CFTypeRef get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  CFTypeRef object_;
};

}  // namespace cathedrix
