package com.tarvok.security.auth;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.tarvok.winstub.WinStub;

/** Accounts and tokens the JVM tests act under, and checks of what a thread acts under. */
final class Tokens {
    static final int ALICE = WinStub.addAccount("alice");
    static final int BOB = WinStub.addAccount("bob");
    static final int CAROL = WinStub.addAccount("carol");

    private Tokens() {}

    static TokenHolder holder(int handle) {
        return new TokenHolder(handle);
    }

    /** Asserts that the calling thread acts under the token object behind {@code handle}. */
    static void assertActsUnder(int handle, String when) {
        assertEquals(WinStub.tokenId(handle), WinStub.threadToken(),
                when + ": expected the token of " + WinStub.accountName(WinStub.tokenAccount(handle))
                        + ", the thread acts under " + WinStub.threadAccountName());
    }

    /** Asserts that the calling thread acts under its own identity. */
    static void assertActsAsItself(String when) {
        assertEquals(0L, WinStub.threadToken(), when + ": the thread acts under " + WinStub.threadAccountName());
    }
}
