package com.tarvok.security.auth;

/**
 * The calling thread's Windows security identity: act under a user's access token, step back to
 * the token in effect before, and print whom the thread acts under.
 *
 * <p>Every method acts on the calling thread only. Steps nest to any depth per thread: each
 * {@link #set0} that succeeds is undone by one {@link #restore0}. The token handles stay the
 * caller's: the library never closes one, so a handle must stay open while it may be stepped back
 * to. A failing step throws {@link UnsupportedOperationException} whose message names the cause,
 * mostly with the Windows error code.
 */
public final class Velmarch {
    /**
     * The system property that names the library's file to load instead of the copy this jar
     * carries: {@code -Dvelmarch.library=C:\apps\lib\Velmarch.dll}. A relative path is taken from
     * the working directory. When it is set, no other file is tried.
     */
    public static final String LIBRARY_PROPERTY = "velmarch.library";

    // The native library is loaded when the class is first used: the file named by the property,
    // else the jar's verified copy for this JVM, else one found on java.library.path.
    static {
        NativeLibrary.load();
    }

    /**
     * The release of this library, as in the jar's manifest; like every method of this class, the
     * first call loads the native library.
     *
     * @return the version, for example {@code 0.2.0}
     */
    public static String version() {
        return LibraryVersion.VALUE;
    }

    private Velmarch() {}

    /**
     * Returns when the native library is loaded, and otherwise throws the failure that kept it
     * from loading. Every method of the Java API that reaches a native calls it first.
     */
    static void requireAvailable() {
        // Loading happens in the class's initialisation, which has run by the time this is called.
    }

    /**
     * Makes the calling thread act under the token whose handle value is in the {@code int} field
     * {@code impersonationToken} of {@code holder}, and records it. A value of 0 does nothing.
     * When the step fails after the thread's impersonation was ended, the thread acts under its
     * own identity.
     *
     * @param holder an object whose class has an {@code int} field {@code impersonationToken}
     * @throws NullPointerException if {@code holder} is null
     * @throws UnsupportedOperationException if the holder has no such field or the token cannot be
     *     put into effect or recorded, or if the calling thread is a virtual thread: the token would
     *     take effect on its carrier thread, which other virtual threads share
     */
    public static native void set0(Object holder);

    /**
     * Steps back: drops the latest recorded token and puts the one before it back into effect, or
     * the thread's own identity when there is none.
     *
     * @throws UnsupportedOperationException if the token before cannot be put back, or the history
     *     cannot be read (nothing is then dropped); the thread then acts under its own identity
     */
    public static native void restore0();

    /** Prints the account name of the user the calling thread acts under on standard output. */
    public static native void whoaminow0();

    /**
     * The account name of the user the calling thread acts under, without its domain.
     *
     * @return the account name
     * @throws UnsupportedOperationException if the name cannot be found; the message is the line
     *     {@link #whoaminow0} would print, without its newline
     */
    public static native String whoami0();

    // ---- The calling thread's token, as the platform tells it ----------------------------------

    /**
     * Whether the calling thread acts under a token, as the platform says: its record of scopes
     * and its history may be wrong after a failure, the platform never is. An anonymous token, which
     * opens for nobody, counts.
     *
     * @throws UnsupportedOperationException if the thread's token could not be looked at for
     *     another reason than having none
     */
    static native boolean impersonating0();

    /**
     * A new handle to the token the calling thread acts under, opened as the process, with the rights
     * that putting it into effect on another thread needs; the caller closes it with
     * {@link #closeToken0}. 0 when the thread acts under its own identity.
     *
     * @throws UnsupportedOperationException if the thread's token could not be opened
     */
    static native int openThreadToken0();

    /**
     * A new handle to the process's own token, with the rights that putting it into effect needs; the
     * caller closes it with {@link #closeToken0}.
     *
     * @throws UnsupportedOperationException if it could not be opened
     */
    static native int openProcessToken0();

    /**
     * Closes a handle that {@link #openThreadToken0} or {@link #openProcessToken0} gave.
     *
     * @throws UnsupportedOperationException if it could not be closed
     */
    static native void closeToken0(int handle);

    /**
     * The account name of the user the calling thread acts under, without its domain: the
     * impersonated user's, or the process's when the thread impersonates nobody.
     *
     * @return the account name
     * @throws ImpersonationException with {@link ImpersonationException.Step#WHOAMI0} if the name
     *     cannot be found, as when the thread's token cannot be opened
     */
    public static String whoami() {
        try {
            return whoami0();
        } catch (UnsupportedOperationException e) {
            throw new ImpersonationException(ImpersonationException.Step.WHOAMI0, e);
        }
    }
}
