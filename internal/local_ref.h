// Owns a JNI local reference and deletes it when it goes out of scope; for the natives and the
// stand-in's JNI code alike.
#pragma once

#include <jni.h>

namespace velmarch {

// `T` is the reference's JNI type (jobject, jclass, jstring, ...). Deleting is allowed with an
// exception pending, so the owner may go out of scope on any path.
template <typename T>
class local_ref {
  public:
    local_ref(JNIEnv *env, T ref) : env_(env), ref_(ref) {}
    local_ref(local_ref &&other) noexcept : env_(other.env_), ref_(other.release()) {}
    local_ref &operator=(local_ref &&other) noexcept {
        if (this != &other) {
            reset(other.release());
            env_ = other.env_;
        }
        return *this;
    }
    local_ref(const local_ref &) = delete;
    local_ref &operator=(const local_ref &) = delete;
    ~local_ref() { reset(); }

    [[nodiscard]] T get() const { return ref_; }

    // Gives the reference up without deleting it, for example to return it to Java.
    [[nodiscard]] T release() {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

    // Deletes the reference held, if any, and holds `ref` instead.
    void reset(T ref = nullptr) {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
        ref_ = ref;
    }

  private:
    JNIEnv *env_;
    T ref_;
};

}  // namespace velmarch
