package com.tarvok.security.auth;

/**
 * One step under a token, undone when the scope closes:
 *
 * <pre>{@code
 * try (ImpersonationScope scope = ImpersonationScope.enter(tokenHandle)) {
 *     // the calling thread acts under the token here
 * } // and under whatever it acted under before, here, even when the body threw
 * }</pre>
 *
 * <p>A scope belongs to the thread that entered it and must be closed on that thread, innermost
 * first, as try-with-resources does. Closing twice does nothing the second time. The token handle
 * stays the caller's and must stay open until the scope is closed.
 */
public final class ImpersonationScope implements AutoCloseable {
    private final Thread owner = Thread.currentThread();
    private final boolean stepped;
    private boolean closed;

    private ImpersonationScope(boolean stepped) {
        this.stepped = stepped;
    }

    /**
     * Makes the calling thread act under the token whose handle value is {@code tokenHandle}. A
     * value of 0 enters a scope that changes nothing, now or when it closes.
     *
     * @param tokenHandle the numeric value of an open access-token handle, or 0
     * @return the scope, to be closed on this thread
     * @throws UnsupportedOperationException if the token cannot be put into effect; the thread then
     *     acts under its own identity and no scope is entered
     */
    public static ImpersonationScope enter(int tokenHandle) {
        return enter(new TokenHolder(tokenHandle));
    }

    /**
     * {@link #enter(int)} for a holder of the token's handle value.
     *
     * @param holder the holder of the token's handle value
     * @return the scope, to be closed on this thread
     */
    public static ImpersonationScope enter(TokenHolder holder) {
        if (holder == null) throw new NullPointerException("holder");
        int token = holder.impersonationToken;
        Velmarch.set0(holder);
        return new ImpersonationScope(token != 0);
    }

    /**
     * Steps back to what the thread acted under before this scope.
     *
     * @throws IllegalStateException if called on another thread than the one that entered the scope
     * @throws UnsupportedOperationException if the token before cannot be put back; the thread then
     *     acts under its own identity
     */
    @Override
    public void close() {
        if (Thread.currentThread() != owner) {
            throw new IllegalStateException("an impersonation scope must be closed on the thread that entered it, "
                    + owner.getName());
        }
        if (closed) return;
        closed = true;
        if (stepped) Velmarch.restore0();
    }
}
