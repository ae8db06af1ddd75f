package com.tarvok.security.auth.bench;

import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;
import com.tarvok.security.auth.TokenHolder;

/**
 * The same step done the way a JNA-based Java library does it: the token read in Java, and the
 * platform's RevertToSelf, ImpersonateLoggedOnUser and RevertToSelf called directly, with no
 * history. Both of JNA's ways are measured: interface mapping, which most such libraries use, and
 * direct mapping, its faster one.
 */
public final class JnaPairs {
    private JnaPairs() {}

    /** The platform's two functions, as JNA's interface mapping declares them. */
    public interface Advapi extends Library {
        boolean ImpersonateLoggedOnUser(Pointer token);

        boolean RevertToSelf();
    }

    /** The same two functions through JNA's direct mapping. */
    public static final class Direct {
        static {
            Native.register(Direct.class, NativeLibrary.getInstance(WINDOWS_API));
        }

        private Direct() {}

        public static native boolean ImpersonateLoggedOnUser(Pointer token);

        public static native boolean RevertToSelf();
    }

    // The library that provides the platform's functions: the stand-in on this host.
    static final String WINDOWS_API = System.getProperty("velmarch.bench.windows.api", "winstub");
    private static final Advapi ADVAPI = Native.load(WINDOWS_API, Advapi.class);

    public static Harness.Pairs interfaceMapping(TokenHolder holder) {
        return pairs -> interfaceLoop(holder, pairs);
    }

    public static Harness.Pairs directMapping(TokenHolder holder) {
        return pairs -> directLoop(holder, pairs);
    }

    private static long interfaceLoop(TokenHolder holder, int pairs) {
        long failed = 0;
        for (int i = 0; i < pairs; i++) {
            Pointer token = new Pointer(holder.impersonationToken);
            failed += ADVAPI.RevertToSelf() ? 0 : 1;
            failed += ADVAPI.ImpersonateLoggedOnUser(token) ? 0 : 1;
            failed += ADVAPI.RevertToSelf() ? 0 : 1;
        }
        return failed;
    }

    private static long directLoop(TokenHolder holder, int pairs) {
        long failed = 0;
        for (int i = 0; i < pairs; i++) {
            Pointer token = new Pointer(holder.impersonationToken);
            failed += Direct.RevertToSelf() ? 0 : 1;
            failed += Direct.ImpersonateLoggedOnUser(token) ? 0 : 1;
            failed += Direct.RevertToSelf() ? 0 : 1;
        }
        return failed;
    }
}
