package com.tarvok.security.auth;

import com.tarvok.security.auth.ImpersonationException.Step;
import java.util.ArrayList;
import java.util.List;

/**
 * One step under a token, undone when the scope closes:
 *
 * <pre>{@code
 * try (ImpersonationScope scope = ImpersonationScope.enter(tokenHandle)) {
 *     // the calling thread acts under the token here
 * } // and under whatever it acted under before, here, even when the body threw
 * }</pre>
 *
 * <p>A scope belongs to the thread that entered it and is closed on that thread, innermost first,
 * as try-with-resources does. Closing a scope that still has scopes open inside it closes those
 * first, innermost first, then the scope itself, and then throws {@link IllegalStateException}
 * for the misuse; so the thread never stays under the token of a scope that was closed. Closing a
 * closed scope does nothing, on any thread. The token handle stays the caller's and must stay open
 * until the scope is closed.
 *
 * <p>Scopes fail safe. When entering or closing a scope fails while an enclosing scope is open, the
 * enclosing scope's token is put back into effect before the {@link ImpersonationException} reaches
 * the caller, whose message then ends in "the thread acts under the enclosing scope's token again";
 * if that fails too, it ends in "the thread acts under its own identity" instead. Code inside a
 * scope thus never runs under the process's identity without an exception having said so.
 *
 * <p>The scopes open on a thread are kept in a thread-local record that is removed when the last
 * of them closes, so threads that live for ever, as in pools, keep nothing of them.
 * {@link ImpersonationGuard} closes what a pooled task left open.
 */
public final class ImpersonationScope implements AutoCloseable {
    private static final String REAPPLIED = "; the thread acts under the enclosing scope's token again";
    private static final String AS_ITSELF = "; the thread acts under its own identity";

    /** The calling thread's open scopes; absent while it has none. */
    private static final ThreadLocal<OpenScopes> OPEN = new ThreadLocal<>();

    /** A thread's open scopes, outermost first. */
    private static final class OpenScopes {
        final List<ImpersonationScope> scopes = new ArrayList<>(4);
        // History entries on top that no open scope stands for: left by a close that could not read
        // the history, so dropped nothing. Stepped back from before anything is pushed above them.
        int stale;
    }

    /** The thread that entered the scope; null once it is closed. */
    private volatile Thread owner;

    /** The token as it was handed in, for putting it back; null for a scope entered with 0. */
    private final TokenHolder token;

    /** History entries the scope steps back from when it closes; touched by the owner only. */
    private int entries;

    private ImpersonationScope(TokenHolder token, int entries) {
        this.owner = Thread.currentThread();
        this.token = token;
        this.entries = entries;
    }

    /**
     * Makes the calling thread act under the token whose handle value is {@code tokenHandle}. A
     * value of 0 enters a scope that changes nothing, now or when it closes; it is open all the
     * same, and closes the scopes still open inside it when it closes.
     *
     * @param tokenHandle the numeric value of an open access-token handle, or 0
     * @return the open scope, to be closed on this thread
     * @throws ImpersonationException if the token cannot be put into effect; no scope is entered,
     *     and the thread then acts under its own identity, or, when an enclosing scope is open,
     *     under the enclosing scope's token again, as the message says. A refusal on a virtual
     *     thread changes nothing.
     * @throws IllegalStateException if a guard marked the thread as one that may not impersonate
     *     any more ({@link ImpersonationGuard}); nothing is changed
     * @throws UnsatisfiedLinkError if the native library could not be loaded, with the message of
     *     {@link Velmarch#unavailabilityCause()}
     */
    public static ImpersonationScope enter(int tokenHandle) {
        Velmarch.requireAvailable();
        return open(tokenHandle);
    }

    /**
     * {@link #enter(int)} for a holder of the token's handle value, read once, here.
     *
     * @param holder carries the token's handle value
     * @return the open scope, to be closed on this thread
     * @throws NullPointerException if {@code holder} is null
     * @throws ImpersonationException as {@link #enter(int)}
     * @throws UnsatisfiedLinkError as {@link #enter(int)}
     */
    public static ImpersonationScope enter(TokenHolder holder) {
        Velmarch.requireAvailable();
        if (holder == null) throw new NullPointerException("holder");
        return open(holder.impersonationToken);
    }

    /**
     * How many scopes are open on the calling thread, those entered with 0 included.
     *
     * @return the number of open scopes; 0 when there are none
     */
    public static int depth() {
        OpenScopes open = current();
        return open == null ? 0 : open.scopes.size();
    }

    /**
     * Steps back to what the thread acted under before this scope. Scopes still open inside this
     * one are closed first, innermost first, and the misuse is then reported.
     *
     * @throws IllegalStateException if called on another thread than the one that entered the
     *     scope, which it cannot step back (nothing is changed then); or, after closing them, if
     *     scopes were still open inside this one (a failure to close any of them is attached as
     *     suppressed)
     * @throws ImpersonationException if the token before cannot be put back; the thread then acts
     *     under its own identity, or, when an enclosing scope is open, under the enclosing scope's
     *     token again, as the message says
     */
    @Override
    public void close() {
        Velmarch.requireAvailable();
        Thread thread = owner;
        if (thread == null) return;
        if (thread != Thread.currentThread()) {
            throw new IllegalStateException("an impersonation scope must be closed on the thread that entered it, "
                    + thread.getName());
        }
        OpenScopes open = current();
        int at = open == null ? -1 : open.scopes.lastIndexOf(this);
        if (at < 0) {
            // The thread's record was cleared under us (some containers wipe thread-locals): this
            // scope is all that is known, and its own step back is still owed.
            open = new OpenScopes();
            open.scopes.add(this);
            OPEN.set(open);
            at = 0;
        }
        int inside = open.scopes.size() - 1 - at;
        List<Throwable> failures = new ArrayList<>();
        try {
            while (open.scopes.size() > at) {
                try {
                    closeInnermost(open);
                } catch (ImpersonationException e) {
                    failures.add(e);
                }
            }
        } finally {
            release(open);
        }
        if (inside > 0) {
            IllegalStateException misuse = new IllegalStateException("an impersonation scope was closed with "
                    + inside + (inside == 1 ? " scope" : " scopes") + " still open inside it; "
                    + (inside == 1 ? "it was" : "they were") + " closed first, innermost first");
            for (Throwable f : failures) misuse.addSuppressed(f);
            throw misuse;
        }
        if (!failures.isEmpty()) throw (ImpersonationException) failures.get(0);
    }

    // ---- The thread's record -------------------------------------------------------------------

    private static OpenScopes current() {
        OpenScopes open = OPEN.get();
        if (open == null) OPEN.remove(); // get() leaves an entry holding null behind; leave nothing
        return open;
    }

    private static void release(OpenScopes open) {
        if (open.scopes.isEmpty() && open.stale == 0) OPEN.remove();
    }

    /** Whether the calling thread holds a record of scopes; for tests of what pools keep. */
    static boolean holdsRecord() {
        return current() != null;
    }

    // ---- Steps ---------------------------------------------------------------------------------

    private static ImpersonationScope open(int tokenHandle) {
        ImpersonationGuard.refuseIfUnusable(); // a thread a guard could not bring back acts for nobody
        OpenScopes open = OPEN.get();
        if (open == null) {
            open = new OpenScopes();
            OPEN.set(open);
        }
        if (tokenHandle == 0) {
            ImpersonationScope scope = new ImpersonationScope(null, 0);
            open.scopes.add(scope);
            return scope;
        }
        TokenHolder holder = new TokenHolder(tokenHandle);
        try {
            if (open.stale > 0) {
                int stale = open.stale;
                open.stale = 0;
                UnsupportedOperationException e = stepBack(open, stale);
                // Any other failure is made good by set0, which ends the thread's impersonation first.
                if (e != null && ImpersonationException.droppedNothing(e)) throw afterFailure(open, Step.RESTORE0, e);
            }
            try {
                Velmarch.set0(holder);
            } catch (UnsupportedOperationException e) {
                if (ImpersonationException.changedNothing(e)) throw new ImpersonationException(Step.SET0, e);
                throw afterFailure(open, Step.SET0, e);
            }
            ImpersonationScope scope = new ImpersonationScope(holder, 1);
            open.scopes.add(scope);
            return scope;
        } finally {
            release(open);
        }
    }

    /** Closes the innermost open scope; throws what its step back raised. */
    private static void closeInnermost(OpenScopes open) {
        ImpersonationScope scope = open.scopes.remove(open.scopes.size() - 1);
        scope.owner = null;
        int count = open.stale + scope.entries;
        open.stale = 0;
        if (count == 0) return;
        UnsupportedOperationException e = stepBack(open, count);
        if (e != null) throw afterFailure(open, Step.RESTORE0, e);
    }

    /**
     * Calls restore0 {@code count} times and returns the failure of the last one, or null when it
     * succeeded: each step back puts the entry below into effect afresh, so a failure that a later
     * step made good left nothing wrong. A history that cannot be read stops it there, the entries
     * not dropped becoming stale.
     */
    private static UnsupportedOperationException stepBack(OpenScopes open, int count) {
        UnsupportedOperationException last = null;
        for (int left = count; left > 0; left--) {
            try {
                Velmarch.restore0();
                last = null;
            } catch (UnsupportedOperationException e) {
                last = e;
                if (ImpersonationException.droppedNothing(e)) {
                    open.stale += left;
                    break;
                }
            }
        }
        return last;
    }

    /**
     * The exception for a native failure {@code e} of {@code step}, after which the thread acts
     * under its own identity; with an enclosing scope open, its token is put back first.
     */
    private static ImpersonationException afterFailure(OpenScopes open, Step step, UnsupportedOperationException e) {
        if (open.scopes.isEmpty() || ImpersonationException.couldNotRevert(e)) {
            // No scope's code goes on; or the thread could not even be reverted, as the message says.
            return new ImpersonationException(step, e);
        }
        TokenHolder enclosing = enclosingToken(open);
        // After an unreadable history the closed scope's entries are still on top: a token put
        // back above them would bring them back into effect when it is stepped back from.
        if (enclosing == null || ImpersonationException.droppedNothing(e)) {
            return new ImpersonationException(step, e, AS_ITSELF);
        }
        try {
            Velmarch.set0(enclosing);
        } catch (UnsupportedOperationException again) {
            ImpersonationException failure = new ImpersonationException(step, e, AS_ITSELF);
            failure.addSuppressed(new ImpersonationException(Step.SET0, again));
            return failure;
        }
        // The token is on the history once more; the innermost scope steps back from it too.
        open.scopes.get(open.scopes.size() - 1).entries++;
        return new ImpersonationException(step, e, REAPPLIED);
    }

    /** The token the open scopes act under: the innermost one entered with a token. */
    private static TokenHolder enclosingToken(OpenScopes open) {
        for (int i = open.scopes.size() - 1; i >= 0; i--) {
            TokenHolder t = open.scopes.get(i).token;
            if (t != null) return t;
        }
        return null;
    }

    /**
     * Closes the calling thread's scopes beyond the first {@code depth}, innermost first, and steps
     * back from stale entries once none is left; adds each failure to {@code failures}.
     *
     * @return how many scopes were closed
     */
    static int closeBeyond(int depth, List<Throwable> failures) {
        OpenScopes open = current();
        if (open == null) return 0;
        int closed = 0;
        try {
            while (open.scopes.size() > depth) {
                closed++;
                try {
                    closeInnermost(open);
                } catch (ImpersonationException e) {
                    failures.add(e);
                }
            }
            if (open.scopes.isEmpty() && open.stale > 0) {
                int stale = open.stale;
                open.stale = 0;
                UnsupportedOperationException e = stepBack(open, stale);
                if (e != null) failures.add(new ImpersonationException(Step.RESTORE0, e));
            }
        } finally {
            release(open);
        }
        return closed;
    }
}
