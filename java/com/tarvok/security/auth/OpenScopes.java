package com.tarvok.security.auth;

import java.lang.ref.WeakReference;
import java.util.Arrays;
import java.util.List;

/**
 * A thread's open scopes, outermost first. The outermost has a field of its own and the others
 * an array made when a second opens, so that the record of one scope is one object, which the
 * thread's later outermost scopes and calls take again: every allocation there costs a share of
 * the pair.
 */
final class OpenScopes {
    /**
     * The calling thread's slots, made by its first scope or call: {@link #HELD} holds its record
     * while an open scope or an owed entry needs it, and {@link #CACHED} a weak reference to the
     * record its calls take. The array and the weak reference are of java.base, and {@link #HELD}
     * is empty once nothing is open or owed, so that a pooled thread keeps nothing of this library
     * between tasks.
     */
    private static final ThreadLocal<Object[]> OPEN = new ThreadLocal<>();

    private static final int HELD = 0;
    private static final int CACHED = 1;

    /**
     * How often one record is taken again before a new one replaces it. A record that is in use
     * whenever the collector runs outlives collections like any live object and at length moves
     * among the old ones, where each call's store of its entry into it would take the write
     * barrier's slow path again; a new one every few thousand calls stays young, for the price of
     * one store into the slots.
     */
    private static final int TAKES_BEFORE_NEW = 4096;

    private ImpersonationScope first;
    private ImpersonationScope[] inner; // the scopes after the first; null until a second opens
    private int size;
    private int takes; // by outermost scopes and calls, for cachedOrNew

    // The depth the history should have, when a close could not read it and so dropped nothing;
    // -1 when it has that depth. The next step back or in drops it there first.
    int pendingDepth = -1;
    // The uses of owned tokens whose entries are still on the history above pendingDepth.
    List<AccessToken> pendingUses;

    int size() {
        return size;
    }

    boolean isEmpty() {
        return size == 0;
    }

    ImpersonationScope get(int at) {
        return at == 0 ? first : inner[at - 1];
    }

    /**
     * Makes room for one more scope, so that adding it allocates nothing: called before a step
     * in, so that an OutOfMemoryError here comes before the thread acts under the token.
     */
    void reserve() {
        if (size == 0) return;
        if (inner == null) {
            inner = new ImpersonationScope[4];
        } else if (size - 1 == inner.length) {
            inner = Arrays.copyOf(inner, 2 * inner.length);
        }
    }

    void add(ImpersonationScope scope) {
        reserve();
        if (size == 0) {
            first = scope;
        } else {
            inner[size - 1] = scope;
        }
        size++;
    }

    ImpersonationScope removeLast() {
        int at = --size;
        ImpersonationScope scope;
        if (at == 0) {
            scope = first;
            first = null;
        } else {
            scope = inner[at - 1];
            inner[at - 1] = null;
        }
        return scope;
    }

    int lastIndexOf(ImpersonationScope scope) {
        for (int i = size - 1; i >= 0; i--) {
            if (get(i) == scope) return i;
        }
        return -1;
    }

    // ---- The thread's record -------------------------------------------------------------------
    //
    // A call keeps its record in its frame, for as long as its body runs, and the thread keeps it
    // only weakly, so that the next call on the thread takes the same record again instead of
    // storing a new one into the thread's slots. Each such store of a new object into the slots,
    // which live long, costs the collector's write barrier its slow path once the collector has
    // gone over them: about a tenth of a call, in some runs of a JVM and not in others. An outermost
    // scope takes the same record, which the thread then holds until the scope closes.

    /** The thread's record while it has open scopes or owed entries; null otherwise. */
    static OpenScopes current() {
        Object[] slots = OPEN.get();
        if (slots == null) return null;
        OpenScopes held = (OpenScopes) slots[HELD];
        return held != null ? held : cachedInUse(slots);
    }

    /**
     * The thread's record, held by the thread until {@link #release}: the one its calls take when
     * it has none, or a new one.
     */
    static OpenScopes record() {
        Object[] slots = slots();
        OpenScopes open = (OpenScopes) slots[HELD];
        if (open != null) return open;
        open = cachedOrNew(slots);
        if (!open.isEmpty()) return open; // inside a call's body, whose frame holds it
        slots[HELD] = open;
        return open;
    }

    /**
     * The record for a call's entry: the thread's, or the one its last call used, or a new one. The
     * caller's frame holds it while the body runs; {@link #release} holds it past that only where
     * the call leaves entries owed.
     */
    static OpenScopes recordForCall() {
        Object[] slots = slots();
        OpenScopes open = (OpenScopes) slots[HELD];
        if (open != null) return open;
        return cachedOrNew(slots);
    }

    /**
     * Called when a step on the record is done: a record with nothing open and nothing owed is let
     * go of, and one that a finished call leaves with entries owed is held by the thread.
     */
    static void release(OpenScopes open) {
        Object[] slots = OPEN.get();
        if (slots == null) return; // wiped under us: nothing holds the record
        boolean idle = open.isEmpty() && open.pendingDepth < 0;
        if (idle) {
            if (slots[HELD] == open) slots[HELD] = null;
        } else if (open.isEmpty() && slots[HELD] != open) {
            slots[HELD] = open;
        }
    }

    private static Object[] slots() {
        Object[] slots = OPEN.get();
        if (slots == null) {
            slots = new Object[2];
            OPEN.set(slots);
        }
        return slots;
    }

    @SuppressWarnings("unchecked")
    private static OpenScopes cached(Object[] slots) {
        WeakReference<OpenScopes> cached = (WeakReference<OpenScopes>) slots[CACHED];
        return cached == null ? null : cached.get();
    }

    /**
     * The record the thread's calls use: the one they used last, while it is in use or has been
     * taken fewer than {@link #TAKES_BEFORE_NEW} times, and otherwise a new one, kept from then on.
     */
    private static OpenScopes cachedOrNew(Object[] slots) {
        OpenScopes open = cached(slots);
        if (open != null && (!open.isEmpty() || ++open.takes < TAKES_BEFORE_NEW)) return open;
        open = new OpenScopes();
        slots[CACHED] = new WeakReference<>(open);
        return open;
    }

    /** The record the thread's calls take, while one of them runs. */
    private static OpenScopes cachedInUse(Object[] slots) {
        OpenScopes open = cached(slots);
        return open != null && !open.isEmpty() ? open : null;
    }

    /** Whether the calling thread holds a record of scopes; for tests of what pools keep. */
    static boolean holdsRecord() {
        return current() != null;
    }
}
