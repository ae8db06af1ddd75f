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

    // ---- The scope natives, for ImpersonationScope ---------------------------------------------
    // They take the token's handle value itself and return a step's outcome (ImpersonationScope's
    // Outcome reads it); message0 gives the library's text for a failed one.

    /** Steps in under {@code token}, after dropping the history to {@code dropTo} when that is 0 or more. */
    static native long enter0(int token, int dropTo, boolean onVirtualThread);

    /** Drops the history to {@code depth} entries and puts the one then on top back into effect. */
    static native long stepBackTo0(int depth);

    /** Puts {@code token} back into effect without recording it. */
    static native long putBack0(int token);

    /** Steps in under {@code token} (0: none), runs {@code frame}, and steps back to the depth before. */
    static native long call0(int token, int dropTo, Object frame);

    /** The library's message for a failed outcome. */
    static native String message0(long outcome);

    // ---- Owned tokens, for AccessToken ---------------------------------------------------------

    /** A new handle to the token behind {@code handle}, with the same rights. */
    static native int duplicate0(int handle);

    /** Closes {@code handle}. */
    static native void close0(int handle);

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
