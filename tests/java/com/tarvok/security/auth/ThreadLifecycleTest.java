package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvok.winstub.WinStub;
import org.junit.jupiter.api.Test;

/** The library's life in the process: its load, each thread's end, and output at an abrupt exit. */
class ThreadLifecycleTest {
    @Test
    void threadEndingWithHistoryHasItsBlockFreedAndTokensLeftOpen() throws Exception {
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        int bob = WinStub.primaryToken(Tokens.BOB);
        Velmarch.set0(holder(0)); // loads the library before the counts are taken
        long blocks = WinStub.liveBlocks();
        long bytes = WinStub.liveBytes();
        long handles = WinStub.openHandles();
        String printed = WinStub.captureStdout(() -> onFreshThread(() -> {
            for (int i = 0; i < 600; i++) Velmarch.set0(holder(i % 2 == 0 ? alice : bob));
            assertEquals(blocks + 1, WinStub.liveBlocks(), "one block while the thread lives");
        }));
        assertEquals(2, printed.split("\n").length, "two growths for 600 steps: " + printed);
        assertEquals(blocks, WinStub.liveBlocks(), "blocks once the thread has ended");
        assertEquals(bytes, WinStub.liveBytes(), "bytes once the thread has ended");
        assertEquals(handles, WinStub.openHandles(), "the library closes none of the caller's handles");
        assertTrue(WinStub.tokenId(alice) != 0 && WinStub.tokenId(bob) != 0, "the tokens are still open");
    }

    @Test
    void loadFailsWithUnsatisfiedLinkErrorWhenNoSlotIsLeft() throws Exception {
        ChildJvm.Result exhausted = ChildJvm.run("load-without-slots");
        assertTrue(exhausted.stdout().endsWith("UnsatisfiedLinkError\n"), exhausted.stdout());

        ChildJvm.Result failing = ChildJvm.run("load-with-failing-TlsAlloc");
        assertEquals("UnsatisfiedLinkError\nloaded\n", failing.stdout());
    }

    @Test
    void linesReachAPipedStdoutBeforeAnAbruptEnd() throws Exception {
        assertEquals(Messages.GROWTH_LINE + Messages.SET0_LINE,
                ChildJvm.killWhenReady("lines-then-wait"));
    }
}
