package com.tarvok.security.auth.demo;

import com.tarvok.security.auth.ImpersonationException;
import com.tarvok.security.auth.ImpersonationScope;
import com.tarvok.security.auth.TokenHolder;
import com.tarvok.security.auth.Velmarch;
import com.tarvok.winstub.WinStub;

/**
 * A thread acts under alice, then bob, steps back twice and meets one failing step; after each
 * step it prints whom it runs as. Then the same with scopes, which step back by themselves, and a
 * failure with its Windows code. The accounts and their tokens come from the Windows stand-in;
 * on Windows they would come from a logon.
 */
public final class Demo {
    private Demo() {}

    public static void main(String[] args) {
        int alice = WinStub.impersonationToken(WinStub.addAccount("alice"));
        int bob = WinStub.impersonationToken(WinStub.addAccount("bob"));
        // A handle that may only query the token: the thread cannot act under it.
        int queryOnly = WinStub.createToken(WinStub.tokenAccount(alice), WinStub.IMPERSONATION, WinStub.TOKEN_QUERY);

        step("1. The thread runs as itself:");

        Velmarch.set0(new TokenHolder(alice));
        step("2. set0(alice):");
        Velmarch.set0(new TokenHolder(bob));
        step("   set0(bob), on top of alice:");

        Velmarch.restore0();
        step("3. restore0, back to alice:");
        Velmarch.restore0();
        step("   restore0, back to itself:");

        try {
            Velmarch.set0(new TokenHolder(queryOnly));
        } catch (UnsupportedOperationException e) {
            System.out.println("4. set0 with a handle that lacks the right to impersonate fails:");
            System.out.println("   " + e.getMessage());
        }
        step("   and the thread runs as itself:");

        try (ImpersonationScope asAlice = ImpersonationScope.enter(alice)) {
            System.out.println("5. In a scope of alice's, whoami() gives " + Velmarch.whoami());
            try (ImpersonationScope asBob = ImpersonationScope.enter(queryOnly)) {
                System.out.println("   (not reached)");
            } catch (ImpersonationException e) {
                System.out.println("   a scope of the query-only handle fails in " + e.step() + " with Windows error "
                        + e.errorCode() + ":");
                System.out.println("   " + e.getMessage());
            }
            System.out.println("   and the thread is back under " + Velmarch.whoami());
        }
        System.out.println("   after the scope, under " + Velmarch.whoami() + " again; open scopes: "
                + ImpersonationScope.depth());

        // The handles are the caller's: the library never closes them.
        WinStub.closeHandle(alice);
        WinStub.closeHandle(bob);
        WinStub.closeHandle(queryOnly);
    }

    // The caption goes out before the native line, which whoaminow0 writes to the same output.
    private static void step(String caption) {
        System.out.print(caption + "  ");
        System.out.flush();
        Velmarch.whoaminow0();
    }
}
