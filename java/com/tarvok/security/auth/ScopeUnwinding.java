package com.tarvok.security.auth;

import com.tarvok.security.auth.ImpersonationException.Step;
import java.util.ArrayList;
import java.util.List;

/**
 * The steps back: closing a scope with those still open inside it, innermost first, and the
 * record following what the native did, so that a close cut short may be tried again.
 */
final class ScopeUnwinding {
    private ScopeUnwinding() {}

    /** Closes {@code scope}, which the calling thread entered, and the scopes still open inside it. */
    static void close(ImpersonationScope scope) {
        OpenScopes open = OpenScopes.current();
        int at = open == null ? -1 : open.lastIndexOf(scope);
        if (at < 0) {
            closeUnrecorded(scope, open);
            return;
        }
        for (int i = at + 1; i < open.size(); i++) {
            if (open.get(i).frame != null) {
                throw new IllegalStateException("an impersonation scope cannot be closed inside the body of a call"
                        + " entered within it; it closes after the body returns");
            }
        }
        int inside = open.size() - 1 - at;
        List<Throwable> failures = null; // made for the first failure only
        try {
            while (open.size() > at) {
                ImpersonationException failure = closeInnermost(open);
                if (failure == null) continue;
                if (failures == null) failures = new ArrayList<>(1);
                failures.add(failure);
            }
        } finally {
            OpenScopes.release(open);
        }
        if (inside > 0) {
            IllegalStateException misuse = new IllegalStateException("an impersonation scope was closed with "
                    + inside + (inside == 1 ? " scope" : " scopes") + " still open inside it; "
                    + (inside == 1 ? "it was" : "they were") + " closed first, innermost first");
            if (failures != null) {
                for (Throwable f : failures) misuse.addSuppressed(f);
            }
            throw misuse;
        }
        if (failures != null) throw (ImpersonationException) failures.get(0);
    }

    /**
     * A close of a scope the record no longer holds: its record was cleared under us (some
     * containers wipe thread-locals), or an earlier close was cut short (by a StackOverflowError,
     * say) after it had stepped back. Stepping back to its depth again changes nothing in the
     * latter case and is the step still owed in the former.
     */
    private static void closeUnrecorded(ImpersonationScope scope, OpenScopes open) {
        long outcome = Velmarch.stepBackTo0(scope.base);
        scope.disown();
        OpenScopes record = open == null ? new OpenScopes() : open;
        ImpersonationException failure = null;
        if (Outcome.kind(outcome) == Outcome.HISTORY_UNREADABLE) {
            // Nothing was dropped: the entry is owed, and its use kept, as after any close that
            // could not read the history, so that no later step back puts its token back.
            record = OpenScopes.record();
            if (record.pendingDepth < 0 || scope.base < record.pendingDepth) record.pendingDepth = scope.base;
            TokenUses.keepUse(record, scope);
        } else {
            failure = TokenUses.releaseUse(scope, null);
        }
        if (Outcome.failed(outcome)) {
            ImpersonationException stepBack = ScopeFailures.afterFailure(record, Step.RESTORE0, outcome);
            LibraryEvents.stepBackFailed(0, stepBack); // its depth went with the record
            failure = ScopeFailures.merge(stepBack, failure);
        }
        if (failure != null) throw failure;
    }

    /**
     * Closes the innermost open scope: steps back to its depth, and then takes it off the record.
     * The record follows what the native did, so that an error thrown on the way (a
     * StackOverflowError, an OutOfMemoryError) leaves the record as it was, and the close may be
     * tried again: stepping back to the same depth twice drops nothing more. Returns the failure,
     * or null.
     */
    private static ImpersonationException closeInnermost(OpenScopes open) {
        int at = open.size() - 1;
        return stepBackTo(open, at, open.get(at).base);
    }

    /** Steps back to {@code target} and takes the scopes from {@code at} off the record. */
    private static ImpersonationException stepBackTo(OpenScopes open, int at, int target) {
        StepProbe probe = stepBackProbe;
        if (probe != null) probe.at(false);
        int depth = at < open.size() ? at + 1 : 0; // 0: entries a failed close left, of no scope now
        long outcome = Velmarch.stepBackTo0(target);
        if (probe != null) probe.at(true);
        boolean unread = Outcome.kind(outcome) == Outcome.HISTORY_UNREADABLE;
        ImpersonationException failure = truncate(open, at, unread);
        if (unread) {
            open.pendingDepth = target;
        } else {
            failure = ScopeFailures.merge(TokenUses.settlePending(open), failure);
        }
        if (Outcome.failed(outcome)) {
            ImpersonationException stepBack = ScopeFailures.afterFailure(open, Step.RESTORE0, outcome);
            LibraryEvents.stepBackFailed(depth, stepBack);
            failure = ScopeFailures.merge(stepBack, failure);
        }
        return failure;
    }

    /**
     * Takes the scopes at {@code at} and beyond off the record, innermost first, closing them and
     * ending their uses of owned tokens; {@code stillOnHistory} keeps those uses, as their entries
     * were not dropped. Returns a failure to close a handle whose last use ended, or null.
     */
    static ImpersonationException truncate(OpenScopes open, int at, boolean stillOnHistory) {
        ImpersonationException failure = null;
        while (open.size() > at) {
            ImpersonationScope scope = open.removeLast();
            scope.disown();
            LibraryEvents.scopeExited(open.size() + 1);
            if (stillOnHistory) {
                TokenUses.keepUse(open, scope);
            } else {
                failure = TokenUses.releaseUse(scope, failure);
            }
        }
        return failure;
    }

    /**
     * Closes the calling thread's scopes beyond the first {@code depth}, innermost first, and steps
     * back from entries a failed close left once none is left; adds each failure to
     * {@code failures}. The body of a running call is never closed from inside it.
     *
     * @return how many scopes were closed
     */
    static int closeBeyond(int depth, List<Throwable> failures) {
        OpenScopes open = OpenScopes.current();
        if (open == null) return 0;
        int from = Math.max(depth, 0);
        for (int i = open.size() - 1; i >= from; i--) {
            if (open.get(i).frame != null) {
                from = i + 1;
                break;
            }
        }
        int closed = Math.max(0, open.size() - from);
        try {
            while (open.size() > from) {
                ImpersonationException failure = closeInnermost(open);
                if (failure != null) failures.add(failure);
            }
            if (open.isEmpty() && open.pendingDepth >= 0) {
                ImpersonationException failure = stepBackTo(open, 0, open.pendingDepth);
                if (failure != null) failures.add(failure);
            }
        } finally {
            OpenScopes.release(open);
        }
        return closed;
    }

    /** Sees each step back to a depth, just before and just after the native takes it. */
    interface StepProbe {
        /** Called with false before the native, with true after it. */
        void at(boolean afterNative);
    }

    /** For tests that throw errors where no real one can be aimed; null otherwise. */
    static StepProbe stepBackProbe;
}
