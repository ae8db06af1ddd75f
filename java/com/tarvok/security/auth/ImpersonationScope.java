package com.tarvok.security.auth;

import com.tarvok.security.auth.ImpersonationException.Step;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicReferenceFieldUpdater;

/**
 * One step under a token, undone when the scope closes:
 *
 * <pre>{@code
 * try (ImpersonationScope scope = ImpersonationScope.enter(tokenHandle)) {
 *     // the calling thread acts under the token here
 * } // and under whatever it acted under before, here, even when the body threw
 * }</pre>
 *
 * <p>or, as a body that the scope runs and steps back from itself:
 *
 * <pre>{@code
 * String who = ImpersonationScope.call(tokenHandle, Velmarch::whoami);
 * }</pre>
 *
 * <p>A scope belongs to the thread that entered it and is closed on that thread, innermost first,
 * as try-with-resources does. Closing a scope that still has scopes open inside it closes those
 * first, innermost first, then the scope itself, and then throws {@link IllegalStateException}
 * for the misuse; so the thread never stays under the token of a scope that was closed. Closing a
 * closed scope does nothing, on any thread. A handle given as an {@code int} or a
 * {@link TokenHolder} stays the caller's and must stay open until the scope is closed; an
 * {@link AccessToken} keeps its handle open itself for as long as a scope is under it.
 *
 * <p>Scopes fail safe. When entering or closing a scope fails while an enclosing scope is open, the
 * enclosing scope's token is put back into effect before the {@link ImpersonationException} reaches
 * the caller, whose message then ends in "the thread acts under the enclosing scope's token again";
 * if that fails too, it ends in "the thread acts under its own identity" instead. When not even the
 * thread's own identity could be restored, the message ends in "the thread still acts under" the
 * token it could not leave, also with no scope open; there a message without such an ending means
 * the thread acts under its own identity. Whether the thread still acts under a token is asked of
 * the platform, which is never wrong about it. Code inside a scope thus never runs under another
 * identity than its scope's without an exception having said so.
 *
 * <p>On a virtual thread, {@link #enter(int)} is refused: a virtual thread may move to another
 * carrier thread at any wait, and the token would stay in effect on the carrier it left. The body
 * of {@link #call(int, Callable)} and {@link #run(int, Runnable)} runs inside a native frame, which
 * keeps its virtual thread on its carrier until the body returns, so they work on every thread,
 * and inside such a body so do {@code enter}, {@code call} and {@code run}. The body holds its
 * carrier while it runs: other virtual threads do not get it meanwhile.
 *
 * <p>The scopes open on a thread are kept in a thread-local record that is dropped when the last
 * of them closes, so threads that live for ever, as in pools, keep nothing of them.
 * {@link ImpersonationGuard} closes what a pooled task left open.
 */
public final class ImpersonationScope implements AutoCloseable {
    private static final String REAPPLIED = "; the thread acts under the enclosing scope's token again";
    private static final String AS_ITSELF = "; the thread acts under its own identity";
    private static final String STILL_UNDER_LEFT = "; the thread still acts under the token it could not leave";
    private static final String STILL_UNDER_UNRECORDED = "; the thread still acts under the token it could not record";

    /** The calling thread's open scopes; absent while it has none. */
    private static final ThreadLocal<OpenScopes> OPEN = new ThreadLocal<>();

    /** {@code Thread.isVirtual()}, on JVMs that have it; null on older ones. */
    private static final MethodHandle IS_VIRTUAL = isVirtualMethod();

    /**
     * A thread's open scopes, outermost first. The outermost has a field of its own and the others
     * an array made when a second opens, so that the record of one scope is one object: a thread's
     * first scope makes its record, and every allocation there costs a share of the pair.
     */
    private static final class OpenScopes {
        private ImpersonationScope first;
        private ImpersonationScope[] inner; // the scopes after the first; null until a second opens
        private int size;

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
    }

    /**
     * The thread that entered the scope; null once it is closed. Only that thread writes it, with
     * release stores (lazySet): a close on another thread still reads it as volatile and sees every
     * write that happened before it, as with volatile writes, whose full fence cost about a sixth of
     * an enter/close pair. Nothing here needs such a write ordered before a later read of another
     * field, which is all the fence would add.
     */
    private volatile Thread owner;

    private static final AtomicReferenceFieldUpdater<ImpersonationScope, Thread> OWNER =
            AtomicReferenceFieldUpdater.newUpdater(ImpersonationScope.class, Thread.class, "owner");

    /** The token's handle value, as it was handed in, for putting it back; 0 for none. */
    private final int token;

    /** The owned token whose use the scope holds; null for none or once released. */
    private AccessToken owned;

    /** The history's depth before the scope's step; -1 for a scope without one (yet). */
    private int base;

    /** The running body of a call, for the record's entry that stands for it; null for a scope. */
    private final Frame frame;

    private ImpersonationScope(int token, AccessToken owned, int base, Frame frame) {
        OWNER.lazySet(this, Thread.currentThread());
        this.token = token;
        this.owned = owned;
        this.base = base;
        this.frame = frame;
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
     *     thread outside the body of a {@code call} or {@code run} changes nothing.
     * @throws IllegalStateException if a guard marked the thread as one that may not impersonate
     *     any more ({@link ImpersonationGuard}); nothing is changed
     * @throws UnsatisfiedLinkError if the native library could not be loaded, with the message of
     *     {@link Velmarch#unavailabilityCause()}
     */
    public static ImpersonationScope enter(int tokenHandle) {
        Velmarch.requireAvailable();
        return open(tokenHandle, null);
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
        return open(holder.impersonationToken, null);
    }

    /**
     * {@link #enter(int)} for an owned token, which keeps its handle open until this scope closes.
     *
     * @param token the owned token
     * @return the open scope, to be closed on this thread
     * @throws NullPointerException if {@code token} is null
     * @throws IllegalStateException if {@code token} is closed
     * @throws ImpersonationException as {@link #enter(int)}
     */
    public static ImpersonationScope enter(AccessToken token) {
        if (token == null) throw new NullPointerException("token");
        Velmarch.requireAvailable();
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

    /**
     * Runs {@code body} under the token whose handle value is {@code tokenHandle} (0: under what
     * the thread acts under now) and returns what it returned. Afterwards the thread acts under
     * what it acted under before and its history has the depth it had, whatever the body did or
     * left open; scopes it left open are closed.
     *
     * <p>The body runs inside a native frame, so that a virtual thread stays on its carrier while
     * it acts under the token; inside the body, {@code enter}, {@code call} and {@code run} work on
     * a virtual thread too. The body holds its carrier meanwhile: keep it short, and bound what it
     * waits for.
     *
     * @param <T> the body's result type
     * @param tokenHandle the numeric value of an open access-token handle, or 0
     * @param body the work to do under the token
     * @return what {@code body} returned
     * @throws NullPointerException if {@code body} is null
     * @throws ImpersonationException if the token cannot be put into effect (the body is not run),
     *     or if the thread cannot step back afterwards (after a body that threw, this is attached
     *     to the body's exception as suppressed); what the thread then acts under is as for
     *     {@link #enter(int)} and {@link #close()}
     * @throws Exception what {@code body} threw, unchanged
     */
    public static <T> T call(int tokenHandle, Callable<T> body) throws Exception {
        if (body == null) throw new NullPointerException("body");
        Velmarch.requireAvailable();
        return inFrame(tokenHandle, null, new Frame(body, null));
    }

    /**
     * {@link #call(int, Callable)} for a holder of the token's handle value, read once, here.
     *
     * @param <T> the body's result type
     * @param holder carries the token's handle value
     * @param body the work to do under the token
     * @return what {@code body} returned
     * @throws NullPointerException if {@code holder} or {@code body} is null
     * @throws ImpersonationException as {@link #call(int, Callable)}
     * @throws Exception what {@code body} threw, unchanged
     */
    public static <T> T call(TokenHolder holder, Callable<T> body) throws Exception {
        if (holder == null) throw new NullPointerException("holder");
        return call(holder.impersonationToken, body);
    }

    /**
     * {@link #call(int, Callable)} for an owned token, which keeps its handle open until the body
     * has run and the thread has stepped back.
     *
     * @param <T> the body's result type
     * @param token the owned token
     * @param body the work to do under the token
     * @return what {@code body} returned
     * @throws NullPointerException if {@code token} or {@code body} is null
     * @throws IllegalStateException if {@code token} is closed
     * @throws ImpersonationException as {@link #call(int, Callable)}
     * @throws Exception what {@code body} threw, unchanged
     */
    public static <T> T call(AccessToken token, Callable<T> body) throws Exception {
        if (token == null) throw new NullPointerException("token");
        if (body == null) throw new NullPointerException("body");
        Velmarch.requireAvailable();
        return withUse(token, new Frame(body, null));
    }

    /**
     * {@link #call(int, Callable)} for a body without a result.
     *
     * @param tokenHandle the numeric value of an open access-token handle, or 0
     * @param body the work to do under the token
     * @throws NullPointerException if {@code body} is null
     * @throws ImpersonationException as {@link #call(int, Callable)}
     */
    public static void run(int tokenHandle, Runnable body) {
        if (body == null) throw new NullPointerException("body");
        Velmarch.requireAvailable();
        inFrameUnchecked(tokenHandle, null, new Frame(null, body));
    }

    /**
     * {@link #run(int, Runnable)} for a holder of the token's handle value, read once, here.
     *
     * @param holder carries the token's handle value
     * @param body the work to do under the token
     * @throws NullPointerException if {@code holder} or {@code body} is null
     * @throws ImpersonationException as {@link #call(int, Callable)}
     */
    public static void run(TokenHolder holder, Runnable body) {
        if (holder == null) throw new NullPointerException("holder");
        run(holder.impersonationToken, body);
    }

    /**
     * {@link #run(int, Runnable)} for an owned token, which keeps its handle open until the body
     * has run and the thread has stepped back.
     *
     * @param token the owned token
     * @param body the work to do under the token
     * @throws NullPointerException if {@code token} or {@code body} is null
     * @throws IllegalStateException if {@code token} is closed
     * @throws ImpersonationException as {@link #call(int, Callable)}
     */
    public static void run(AccessToken token, Runnable body) {
        if (token == null) throw new NullPointerException("token");
        if (body == null) throw new NullPointerException("body");
        Velmarch.requireAvailable();
        try {
            withUse(token, new Frame(null, body));
        } catch (Exception e) {
            throw Frame.<RuntimeException>unchecked(e); // a Runnable throws nothing checked
        }
    }

    /**
     * How many scopes are open on the calling thread, those entered with 0 included; the body of a
     * running {@code call} or {@code run} counts as one.
     *
     * @return the number of open scopes; 0 when there are none
     */
    public static int depth() {
        OpenScopes open = current();
        return open == null ? 0 : open.size();
    }

    /**
     * Steps back to what the thread acted under before this scope. Scopes still open inside this
     * one are closed first, innermost first, and the misuse is then reported.
     *
     * @throws IllegalStateException if called on another thread than the one that entered the
     *     scope, or from inside the body of a {@code call} entered within this scope, neither of
     *     which can step it back (nothing is changed then); or, after closing them, if scopes were
     *     still open inside this one (a failure to close them is attached as suppressed)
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
        int at = open == null ? -1 : open.lastIndexOf(this);
        if (at < 0) {
            closeUnrecorded(open);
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
            release(open);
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
    private void closeUnrecorded(OpenScopes open) {
        long outcome = base < 0 ? 0 : Velmarch.stepBackTo0(base);
        OWNER.lazySet(this, null);
        OpenScopes record = open == null ? new OpenScopes() : open;
        ImpersonationException failure = null;
        if (Outcome.kind(outcome) == Outcome.HISTORY_UNREADABLE) {
            // Nothing was dropped: the entry is owed, and its use kept, as after any close that
            // could not read the history, so that no later step back puts its token back.
            record = record();
            if (record.pendingDepth < 0 || base < record.pendingDepth) record.pendingDepth = base;
            keepUse(record, this);
        } else {
            failure = releaseUse(this, null);
        }
        if (Outcome.failed(outcome)) failure = merge(afterFailure(record, Step.RESTORE0, outcome), failure);
        if (failure != null) throw failure;
    }

    // ---- The thread's record -------------------------------------------------------------------

    private static OpenScopes current() {
        return OPEN.get();
    }

    private static OpenScopes record() {
        OpenScopes open = OPEN.get();
        if (open == null) {
            open = new OpenScopes();
            OPEN.set(open);
        }
        return open;
    }

    // The thread's entry stays, holding null: it refers to nothing of the library's, and removing
    // it for the next outermost scope to make it again cost more than the rest of a pair.
    private static void release(OpenScopes open) {
        if (open.isEmpty() && open.pendingDepth < 0) OPEN.set(null);
    }

    /** Whether the calling thread holds a record of scopes; for tests of what pools keep. */
    static boolean holdsRecord() {
        return current() != null;
    }

    /** Whether the calling thread is a virtual one; never on JVMs without them. */
    static boolean onVirtualThread() {
        if (IS_VIRTUAL == null) return false;
        try {
            return (boolean) IS_VIRTUAL.invokeExact(Thread.currentThread());
        } catch (RuntimeException | Error e) {
            throw e;
        } catch (Throwable e) {
            throw new IllegalStateException("Thread.isVirtual() failed", e);
        }
    }

    private static MethodHandle isVirtualMethod() {
        try {
            return MethodHandles.publicLookup()
                    .findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null; // a JVM without virtual threads
        }
    }

    // ---- Steps ---------------------------------------------------------------------------------

    /** Enters a scope under {@code token}, whose use of {@code owned} (if any) the caller took. */
    private static ImpersonationScope open(int token, AccessToken owned) {
        ImpersonationGuard.refuseIfUnusable(); // a thread a guard could not bring back acts for nobody
        OpenScopes open = record();
        try {
            if (token == 0) {
                ImpersonationScope scope = new ImpersonationScope(0, null, -1, null);
                open.add(scope);
                return scope;
            }
            open.reserve();
            long outcome = Velmarch.enter0(token, open.pendingDepth, onVirtualThread());
            int kind = Outcome.kind(outcome);
            if (kind == Outcome.OK) {
                ImpersonationScope scope = new ImpersonationScope(token, owned, Outcome.value(outcome), null);
                ImpersonationException handleFailure = settlePending(open);
                open.add(scope);
                if (handleFailure != null) throw handleFailure; // a stale use's handle could not be closed
                return scope;
            }
            if (kind == Outcome.VIRTUAL_THREAD) throw new ImpersonationException(Step.SET0, Outcome.failure(outcome));
            if (kind == Outcome.HISTORY_UNREADABLE) throw afterFailure(open, Step.RESTORE0, outcome);
            ImpersonationException handleFailure = settlePending(open); // the history was dropped first
            throw merge(afterFailure(open, Step.SET0, outcome), handleFailure);
        } finally {
            release(open);
        }
    }

    private static <T> T withUse(AccessToken token, Frame frame) throws Exception {
        ImpersonationGuard.refuseIfUnusable(); // before the use is taken
        int handle = token.acquire();
        return inFrame(handle, token, frame);
    }

    private static void inFrameUnchecked(int token, AccessToken owned, Frame frame) {
        try {
            inFrame(token, owned, frame);
        } catch (Exception e) {
            throw Frame.<RuntimeException>unchecked(e); // a Runnable throws nothing checked
        }
    }

    /**
     * Runs {@code frame}'s body under {@code token} inside call0's native frame, with an entry in
     * the record standing for it meanwhile; {@code owned}'s use, if any, is the entry's, and is
     * released with it.
     */
    @SuppressWarnings("unchecked")
    private static <T> T inFrame(int token, AccessToken owned, Frame frame) throws Exception {
        ImpersonationGuard.refuseIfUnusable();
        OpenScopes open = record();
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
                truncate(open, at, false);
            } finally {
                release(open);
            }
            throw Frame.<Exception>unchecked(escaped);
        }
        ImpersonationException failure;
        try {
            int kind = Outcome.kind(outcome);
            boolean unread = kind == Outcome.HISTORY_UNREADABLE;
            if (!frame.entered) {
                failure = truncate(open, at, false);
                if (!unread) failure = merge(settlePending(open), failure); // dropped before the step in
                failure = merge(afterFailure(open, unread ? Step.RESTORE0 : Step.SET0, outcome), failure);
                throw failure;
            }
            failure = merge(truncate(open, at, unread), frame.staleFailure);
            if (unread) open.pendingDepth = entry.base;
            if (kind != Outcome.OK) failure = merge(afterFailure(open, Step.RESTORE0, outcome), failure);
        } finally {
            release(open);
        }
        if (frame.thrown != null) {
            if (failure != null) frame.thrown.addSuppressed(failure);
            throw Frame.<Exception>unchecked(frame.thrown);
        }
        if (failure != null) throw failure;
        return (T) frame.result;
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
        int target = open.get(at).base;
        if (target < 0) target = open.pendingDepth; // a scope without a token steps back from stale entries only
        if (target < 0) return truncate(open, at, false);
        return stepBackTo(open, at, target);
    }

    /** Steps back to {@code target} and takes the scopes from {@code at} off the record. */
    private static ImpersonationException stepBackTo(OpenScopes open, int at, int target) {
        StepProbe probe = stepBackProbe;
        if (probe != null) probe.at(false);
        long outcome = Velmarch.stepBackTo0(target);
        if (probe != null) probe.at(true);
        boolean unread = Outcome.kind(outcome) == Outcome.HISTORY_UNREADABLE;
        ImpersonationException failure = truncate(open, at, unread);
        if (unread) {
            open.pendingDepth = target;
        } else {
            failure = merge(settlePending(open), failure);
        }
        if (Outcome.failed(outcome)) failure = merge(afterFailure(open, Step.RESTORE0, outcome), failure);
        return failure;
    }

    /**
     * Takes the scopes at {@code at} and beyond off the record, innermost first, closing them and
     * ending their uses of owned tokens; {@code stillOnHistory} keeps those uses, as their entries
     * were not dropped. Returns a failure to close a handle whose last use ended, or null.
     */
    private static ImpersonationException truncate(OpenScopes open, int at, boolean stillOnHistory) {
        ImpersonationException failure = null;
        while (open.size() > at) {
            ImpersonationScope scope = open.removeLast();
            OWNER.lazySet(scope, null);
            if (stillOnHistory) {
                keepUse(open, scope);
            } else {
                failure = releaseUse(scope, failure);
            }
        }
        return failure;
    }

    /** Moves the scope's use of its owned token, if any, to the record's uses owed to the history. */
    private static void keepUse(OpenScopes open, ImpersonationScope scope) {
        if (scope.owned == null) return;
        if (open.pendingUses == null) open.pendingUses = new ArrayList<>(2);
        open.pendingUses.add(scope.owned);
        scope.owned = null;
    }

    private static ImpersonationException releaseUse(ImpersonationScope scope, ImpersonationException failure) {
        AccessToken t = scope.owned;
        if (t == null) return failure;
        scope.owned = null; // before the release: a use is never ended twice
        try {
            t.release();
        } catch (ImpersonationException e) {
            return merge(failure, e);
        }
        return failure;
    }

    /** The history has the depth the record says: entries kept for a failed close are gone. */
    private static ImpersonationException settlePending(OpenScopes open) {
        open.pendingDepth = -1;
        List<AccessToken> uses = open.pendingUses;
        if (uses == null) return null;
        open.pendingUses = null;
        ImpersonationException failure = null;
        for (AccessToken t : uses) {
            try {
                t.release();
            } catch (ImpersonationException e) {
                failure = merge(failure, e);
            }
        }
        return failure;
    }

    private static ImpersonationException merge(ImpersonationException first, ImpersonationException second) {
        if (first == null) return second;
        if (second != null) first.addSuppressed(second);
        return first;
    }

    /**
     * The exception for a failed native {@code outcome} of {@code step}. With an enclosing scope
     * open, its token is put back first; the message then ends in what the thread acts under.
     */
    private static ImpersonationException afterFailure(OpenScopes open, Step step, long outcome) {
        UnsupportedOperationException cause = Outcome.failure(outcome);
        int enclosing = open.isEmpty() ? 0 : enclosingToken(open);
        // After an unreadable history the closed scopes' entries are still on top, to be dropped by
        // the next step; nothing is put back above them.
        if (enclosing == 0 || Outcome.kind(outcome) == Outcome.HISTORY_UNREADABLE) {
            return new ImpersonationException(step, cause, actsUnderNow(open, outcome, outcome));
        }
        long again = Velmarch.putBack0(enclosing);
        if (!Outcome.failed(again)) return new ImpersonationException(step, cause, REAPPLIED);
        ImpersonationException failure = new ImpersonationException(step, cause, actsUnderNow(open, outcome, again));
        failure.addSuppressed(new ImpersonationException(Step.SET0, Outcome.failure(again)));
        return failure;
    }

    /**
     * What the thread acts under after the failed {@code outcome} and {@code last}, the last step
     * taken (the same one, or the failed putting back), as the end of the message: nothing when no
     * scope is open and the thread acts as itself. The outcome's still-under says only that no way
     * back to the thread's own identity worked, not that the thread had a token to leave, and a
     * step in goes on after a failed revert; so the platform is asked, and the outcome's word taken
     * only when the platform cannot tell.
     */
    private static String actsUnderNow(OpenScopes open, long outcome, long last) {
        boolean impersonating;
        try {
            impersonating = Velmarch.impersonating0();
        } catch (UnsupportedOperationException cannotTell) {
            impersonating = Outcome.stillUnder(last);
        }
        if (!impersonating) return open.isEmpty() ? "" : AS_ITSELF;
        // A token that could not be recorded stays in effect only where no way back from it worked.
        boolean unrecorded = Outcome.kind(outcome) == Outcome.NOT_RECORDED && Outcome.stillUnder(outcome);
        return unrecorded ? STILL_UNDER_UNRECORDED : STILL_UNDER_LEFT;
    }

    /** The token the open scopes act under: the innermost one entered with a token. */
    private static int enclosingToken(OpenScopes open) {
        for (int i = open.size() - 1; i >= 0; i--) {
            int t = open.get(i).token;
            if (t != 0) return t;
        }
        return 0;
    }

    /**
     * Closes the calling thread's scopes beyond the first {@code depth}, innermost first, and steps
     * back from entries a failed close left once none is left; adds each failure to
     * {@code failures}. The body of a running call is never closed from inside it.
     *
     * @return how many scopes were closed
     */
    static int closeBeyond(int depth, List<Throwable> failures) {
        OpenScopes open = current();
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
            release(open);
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

    // ---- The body of a call ----------------------------------------------------------------------

    /** The body of a call, run by call0 from inside its native frame. */
    static final class Frame {
        private final Callable<?> callable;
        private final Runnable runnable;
        OpenScopes open;
        ImpersonationScope entry;
        boolean entered;
        Object result;
        Throwable thrown;
        // A handle of a token whose entries the step in dropped that could not be closed.
        ImpersonationException staleFailure;

        Frame(Callable<?> callable, Runnable runnable) {
            this.callable = callable;
            this.runnable = runnable;
        }

        /** Called by call0 once the thread is under the token, with the history's depth before. */
        void run(int depth) {
            try {
                entered = true;
                entry.base = depth;
                // The history was dropped to where it should be before the step in.
                staleFailure = settlePending(open);
                if (callable != null) {
                    result = callable.call();
                } else {
                    runnable.run();
                }
            } catch (Throwable e) {
                thrown = e;
            }
        }

        /** Throws {@code e} as it is, checked or not. */
        @SuppressWarnings("unchecked")
        static <E extends Throwable> E unchecked(Throwable e) throws E {
            throw (E) e;
        }
    }

    /** Reads the natives' outcomes: the layout natives/steps.h and velmarch.h give. */
    private static final class Outcome {
        static final int OK = 0;
        static final int NOT_RECORDED = 3;
        static final int VIRTUAL_THREAD = 4;
        static final int HISTORY_UNREADABLE = 8;

        private static final long STILL_UNDER = 1L << 40;

        private Outcome() {}

        static int kind(long outcome) {
            return (int) (outcome >>> 32) & 0xFF;
        }

        static boolean failed(long outcome) {
            return kind(outcome) != OK;
        }

        static int value(long outcome) {
            return (int) outcome;
        }

        static boolean stillUnder(long outcome) {
            return (outcome & STILL_UNDER) != 0;
        }

        /** The native's failure as the natives raise it, with the library's message. */
        static UnsupportedOperationException failure(long outcome) {
            return new UnsupportedOperationException(Velmarch.message0(outcome));
        }
    }
}
