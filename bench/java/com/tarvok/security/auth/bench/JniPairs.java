package com.tarvok.security.auth.bench;

import com.tarvok.security.auth.TokenHolder;
import com.tarvok.security.auth.Velmarch;

/** set0 + restore0 pairs through the library, and through the floor. Each loop is its own method, compiled on its own. */
public final class JniPairs {
    private JniPairs() {}

    public static Harness.Pairs velmarch(TokenHolder holder) {
        return pairs -> velmarchLoop(holder, pairs);
    }

    public static Harness.Pairs floor(TokenHolder holder) {
        return pairs -> floorLoop(holder, pairs);
    }

    public static Harness.Pairs floorReadingSlots(TokenHolder holder) {
        return pairs -> floorReadingSlotsLoop(holder, pairs);
    }

    public static Harness.Pairs floorKeepingFieldId(TokenHolder holder) {
        return pairs -> floorKeepingFieldIdLoop(holder, pairs);
    }

    private static long velmarchLoop(TokenHolder holder, int pairs) {
        for (int i = 0; i < pairs; i++) {
            Velmarch.set0(holder);
            Velmarch.restore0();
        }
        return 0;  // a failing step raises instead
    }

    private static long floorLoop(TokenHolder holder, int pairs) {
        for (int i = 0; i < pairs; i++) {
            Floor.set0(holder);
            Floor.restore0();
        }
        return 0;  // a failing step raises instead
    }

    private static long floorReadingSlotsLoop(TokenHolder holder, int pairs) {
        for (int i = 0; i < pairs; i++) {
            Floor.set0ReadingSlot(holder);
            Floor.restore0ReadingSlot();
        }
        return 0;
    }

    private static long floorKeepingFieldIdLoop(TokenHolder holder, int pairs) {
        for (int i = 0; i < pairs; i++) {
            Floor.set0KeepingFieldId(holder);
            Floor.restore0();
        }
        return 0;
    }
}
