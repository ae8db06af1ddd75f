package com.tarvok.security.auth.bench;

/** The floor a set0 + restore0 pair is measured against: the same JNI reads and platform calls, no history. */
public final class Floor {
    static {
        System.loadLibrary("velmarch_floor");
    }

    private Floor() {}

    public static native void set0(Object holder);

    public static native void restore0();
}
