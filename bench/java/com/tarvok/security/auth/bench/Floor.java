package com.tarvok.security.auth.bench;

/**
 * The floor a set0 + restore0 pair is measured against: the same JNI reads and platform calls, no
 * history; the same with the slot read that keeping a history costs the platform in each native;
 * and the same with the field looked up once and its ID kept, which set0 may not do.
 */
public final class Floor {
    static {
        System.loadLibrary("velmarch_floor");
    }

    private Floor() {}

    public static native void set0(Object holder);

    public static native void restore0();

    public static native void set0ReadingSlot(Object holder);

    public static native void restore0ReadingSlot();

    /** As {@link #set0}, with the field's ID looked up on the first call and kept; {@link #restore0} undoes it. */
    public static native void set0KeepingFieldId(Object holder);
}
