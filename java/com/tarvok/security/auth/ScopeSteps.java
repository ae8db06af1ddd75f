package com.tarvok.security.auth;

import com.tarvok.security.auth.ImpersonationException.Step;

/**
 * The steps in: a scope's, which the thread stays under until the scope closes, and a call's,
 * whose body runs under the token inside call0's native frame and is stepped back from there.
 */
final class ScopeSteps {
    private ScopeSteps() {}

    /**
     * Refuses 0, which names no token: work under "no token" would run as whatever the thread acts
     * under, as after a failed logon that left 0 behind. Nothing is changed.
     */
    static int requireToken(int value) {
        if (value == 0) throw new IllegalArgumentException("0 is no access-token handle");
        return value;
    }

    /**
     * Enters a scope under a bare handle value: with a use of the {@link AccessToken} that owns it,
     * when one does, so that its close cannot free the value under the scope.
     */
    static ImpersonationScope openValue(int value) {
        requireToken(value);
        AccessToken owner = AccessToken.ownerOf(value);
        return owner != null ? openOwned(owner) : open(value, null);
    }

    /** Enters a scope under an owned token, with a use of it that the scope holds. */
    static ImpersonationScope openOwned(AccessToken token) {
        int handle = token.acquire();
        boolean entered = false;
        try {
            ImpersonationScope scope = open(handle, token);
            entered = true;
            return scope;
        } finally {
            if (!entered) token.release();
        }
    }

    /** Runs a call's body under a bare handle value, with a use of its owner as {@link #openValue}. */
    static <T> T callValue(int value, BodyFrame frame) throws Exception {
        requireToken(value);
        AccessToken owner = AccessToken.ownerOf(value);
        return owner != null ? ScopeSteps.<T>withUse(owner, frame) : ScopeSteps.<T>inFrame(value, null, frame);
    }

    /** Enters a scope under {@code token}, whose use of {@code owned} (if any) the caller took. */
    static ImpersonationScope open(int token, AccessToken owned) {
        ImpersonationGuard.refuseIfUnusable(); // a thread a guard could not bring back acts for nobody
        OpenScopes open = OpenScopes.record();
        try {
            open.reserve();
            long outcome = Velmarch.enter0(token, open.pendingDepth, VirtualThreads.onVirtualThread());
            int kind = Outcome.kind(outcome);
            if (kind == Outcome.OK) {
                ImpersonationScope scope = new ImpersonationScope(token, owned, Outcome.value(outcome), null);
                ImpersonationException handleFailure = TokenUses.settlePending(open);
                open.add(scope);
                LibraryEvents.scopeEntered(open.size());
                // The scope is entered: a stale use's handle that could not be closed is no failure
                // of this step, which must not throw once the thread acts under the token.
                if (handleFailure != null) {
                    LibraryLog.warning("a handle whose last use ended could not be closed", handleFailure);
                }
                return scope;
            }
            if (kind == Outcome.VIRTUAL_THREAD) {
                throw new ImpersonationException(Step.ENTER, outcome, Outcome.failure(outcome), ActsUnder.PLAIN);
            }
            if (kind == Outcome.HISTORY_UNREADABLE) throw ScopeFailures.afterFailure(open, Step.RESTORE0, outcome);
            ImpersonationException handleFailure = TokenUses.settlePending(open); // the history was dropped first
            throw ScopeFailures.merge(ScopeFailures.afterFailure(open, Step.SET0, outcome), handleFailure);
        } finally {
            OpenScopes.release(open);
        }
    }

    static <T> T withUse(AccessToken token, BodyFrame frame) throws Exception {
        ImpersonationGuard.refuseIfUnusable(); // before the use is taken
        int handle = token.acquire();
        return inFrame(handle, token, frame);
    }

    /**
     * Parks the calling virtual thread for good inside a native frame, so that it keeps the carrier
     * it left under a token and nothing else runs there; says so first. Never returns.
     */
    private static void holdCarrierForGood(ImpersonationException failure) {
        ImpersonationGuard.haltIfAsked(failure.getMessage());
        LibraryLog.warning("a virtual thread's body could not step back, and its carrier still acts under the token;"
                + " the virtual thread holds its carrier for good, so that the carrier runs nothing more", failure);
        final BodyFrame parked = new BodyFrame(null, new Runnable() {
            @Override
            public void run() {
                for (;;) java.util.concurrent.locks.LockSupport.park(); // pinned: the carrier waits with it
            }
        });
        parked.open = new OpenScopes();
        parked.entry = new ImpersonationScope(0, null, -1, parked);
        for (;;) Velmarch.call0(0, -1, parked);
    }

    /** Attaches {@code failure} to {@code thrown}; false where {@code thrown} keeps no suppressed ones. */
    private static boolean carries(Throwable thrown, Throwable failure) {
        thrown.addSuppressed(failure);
        Throwable[] kept = thrown.getSuppressed();
        return kept.length > 0 && kept[kept.length - 1] == failure;
    }

    /**
     * Runs {@code frame}'s body under {@code token} inside call0's native frame, with an entry in
     * the record standing for it meanwhile; {@code owned}'s use, if any, is the entry's, and is
     * released with it.
     */
    static <T> T inFrame(int token, AccessToken owned, BodyFrame frame) throws Exception {
        ImpersonationGuard.refuseIfUnusable();
        OpenScopes open = OpenScopes.current();
        // The outermost body of a virtual thread takes a carrier's permit; those inside it hold
        // the same carrier already, and must not wait for another.
        if (!VirtualThreads.onVirtualThread() || (open != null && holdsABody(open))) {
            return inFrameOnCarrier(token, owned, frame, false);
        }
        CarrierGate.enter();
        try {
            return inFrameOnCarrier(token, owned, frame, true);
        } finally {
            CarrierGate.leave();
        }
    }

    private static boolean holdsABody(OpenScopes open) {
        for (int i = open.size() - 1; i >= 0; i--) {
            if (open.get(i).frame != null) return true;
        }
        return false;
    }

    @SuppressWarnings("unchecked")
    private static <T> T inFrameOnCarrier(int token, AccessToken owned, BodyFrame frame, boolean virtual)
            throws Exception {
        OpenScopes open = OpenScopes.recordForCall();
        ImpersonationScope entry = new ImpersonationScope(token, owned, -1, frame);
        frame.open = open;
        frame.entry = entry;
        open.add(entry);
        int at = open.size() - 1;
        long outcome;
        try {
            outcome = Velmarch.call0(token, open.pendingDepth, frame);
        } catch (Throwable escaped) {
            // Raised on the way into the body, or before the native ran: the thread has stepped
            // back, or never stepped in; either way the entry and all above it are gone.
            try {
                ScopeUnwinding.truncate(open, at, false);
            } finally {
                OpenScopes.release(open);
            }
            throw BodyFrame.<Exception>unchecked(escaped);
        }
        ImpersonationException failure;
        try {
            int kind = Outcome.kind(outcome);
            boolean unread = kind == Outcome.HISTORY_UNREADABLE;
            if (!frame.entered) {
                failure = ScopeUnwinding.truncate(open, at, false);
                // Dropped before the step in.
                if (!unread) failure = ScopeFailures.merge(TokenUses.settlePending(open), failure);
                Step step = unread ? Step.RESTORE0 : Step.SET0;
                failure = ScopeFailures.merge(ScopeFailures.afterFailure(open, step, outcome), failure);
                throw failure;
            }
            failure = ScopeFailures.merge(ScopeUnwinding.truncate(open, at, unread), frame.staleFailure);
            if (unread) open.pendingDepth = entry.base;
            if (kind != Outcome.OK) {
                ImpersonationException stepBack = ScopeFailures.afterFailure(open, Step.RESTORE0, outcome);
                LibraryEvents.stepBackFailed(at + 1, stepBack);
                failure = ScopeFailures.merge(stepBack, failure);
                // Left under a token on a virtual thread's carrier: the next virtual thread there
                // would run under it. The carrier is held for good instead, before this one can move.
                if (virtual && ScopeFailures.stillUnder(failure)) holdCarrierForGood(failure);
            }
        } finally {
            OpenScopes.release(open);
        }
        if (frame.thrown != null) {
            if (failure != null && !carries(frame.thrown, failure)) {
                // A body exception with suppression disabled cannot carry it: the caller must still
                // learn what the thread acts under now, so the failure goes first.
                failure.addSuppressed(frame.thrown);
                throw failure;
            }
            throw BodyFrame.<Exception>unchecked(frame.thrown);
        }
        if (failure != null) throw failure;
        return (T) frame.result;
    }
}
