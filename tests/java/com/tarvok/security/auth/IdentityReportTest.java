package com.tarvok.security.auth;

import static com.tarvok.security.auth.Messages.NO_THREAD_TOKEN;
import static com.tarvok.security.auth.Messages.NO_TOKEN_AT_ALL;
import static com.tarvok.security.auth.Messages.SID_UNMAPPED;
import static com.tarvok.security.auth.Messages.USER_UNREADABLE;
import static com.tarvok.security.auth.Messages.of;
import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;

import com.tarvok.winstub.WinStub;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** What whoaminow0 prints for each identity a thread can have and for each way the look-up fails. */
class IdentityReportTest {
    private static final String PROCESS = WinStub.accountName(WinStub.processAccount());

    /** {@code arrange} runs on the case's fresh thread, inside the capture, just before the report. */
    record Case(String name, WinStub.Body arrange, String expected) {
        @Override
        public String toString() {
            return name;
        }
    }

    static List<Case> cases() {
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        int bob = WinStub.impersonationToken(Tokens.BOB);
        int mayNotOpenOwn = token(WinStub.addAccount("dora", "VELMARCH-HOST", WinStub.ACCOUNT_NO_SELF_OPEN));
        int unmapped = token(WinStub.addAccount("ghost", "VELMARCH-HOST", WinStub.ACCOUNT_UNMAPPED));
        int farAway = token(WinStub.addAccount("erin", "FARAWAY-DOMAIN", 0));
        // Query only: neither ImpersonateLoggedOnUser nor SetThreadToken accepts it.
        int queryOnly = WinStub.createToken(Tokens.ALICE, WinStub.IMPERSONATION, WinStub.TOKEN_QUERY);
        return List.of(
                new Case("not impersonating: the process's user", () -> {}, PROCESS + "\n"),
                new Case("impersonating alice", () -> Velmarch.set0(holder(alice)), "alice\n"),
                new Case("stepped back from bob to alice", () -> {
                    Velmarch.set0(holder(alice));
                    Velmarch.set0(holder(bob));
                    Velmarch.restore0();
                }, "alice\n"),
                new Case("user who may not open their own token: opened as self",
                        () -> Velmarch.set0(holder(mayNotOpenOwn)), "dora\n"),
                new Case("the name alone, without its domain", () -> Velmarch.set0(holder(farAway)), "erin\n"),

                new Case("impersonating, thread token fails with 6: the process's token is used", () -> {
                    Velmarch.set0(holder(alice));
                    WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
                }, of(NO_THREAD_TOKEN, 6) + PROCESS + "\n"),
                new Case("denied, then no token as self: no line for the denial",
                        () -> WinStub.failOnce("OpenThreadToken", WinStub.ERROR_ACCESS_DENIED), PROCESS + "\n"),
                new Case("denied, then the open as self fails with 6: its code is printed", () -> {
                    Velmarch.set0(holder(mayNotOpenOwn));
                    WinStub.failNth("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE, 2);
                }, of(NO_THREAD_TOKEN, 6) + PROCESS + "\n"),
                new Case("process token cannot be opened",
                        () -> WinStub.failOnce("OpenProcessToken", WinStub.ERROR_ACCESS_DENIED),
                        of(NO_TOKEN_AT_ALL, 5)),
                new Case("neither token can be opened", () -> {
                    WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
                    WinStub.failOnce("OpenProcessToken", WinStub.ERROR_NOT_ENOUGH_MEMORY);
                }, of(NO_THREAD_TOKEN, 6) + of(NO_TOKEN_AT_ALL, 8)),
                new Case("GetTokenInformation fails on the thread's token", () -> {
                    Velmarch.set0(holder(alice));
                    WinStub.failOnce("GetTokenInformation", WinStub.ERROR_INSUFFICIENT_BUFFER);
                }, of(USER_UNREADABLE, 122)),
                new Case("GetTokenInformation fails on the process's token",
                        () -> WinStub.failOnce("GetTokenInformation", WinStub.ERROR_ACCESS_DENIED),
                        of(USER_UNREADABLE, 5)),
                new Case("SID maps to no name", () -> Velmarch.set0(holder(unmapped)), of(SID_UNMAPPED, 1332)),

                named("Latin with diaeresis", "Zoë", "Zoë"),
                named("Polish", "Łukasz", "Łukasz"),
                named("Chinese", "用户", "用户"),
                named("outside the BMP", "𝓐lice", "𝓐lice"),
                named("longest name that fits, three bytes a unit", "用".repeat(255), "用".repeat(255)),
                new Case("name longer than the name buffer", arrangeUnder("a".repeat(256)),
                        of(SID_UNMAPPED, 122)),
                named("lone high surrogate", "x\uD800y", "x\uFFFDy"),
                named("high surrogate at the end", "z\uDBFF", "z\uFFFD"),
                named("lone low surrogate", "ab\uDC00", "ab\uFFFD"),
                named("surrogates in the wrong order", "\uDC00\uD800", "\uFFFD\uFFFD"),

                new Case("after the token stack's growth line", () -> {
                    for (int i = 0; i < 255; i++) Velmarch.set0(holder(alice));
                }, Messages.GROWTH_LINE + "alice\n"),
                new Case("after set0's fallback line", () -> {
                    WinStub.hideClass("java/lang/UnsupportedOperationException");
                    try {
                        Velmarch.set0(holder(queryOnly));
                    } finally {
                        WinStub.unhideClasses();
                    }
                }, Messages.SET0_LINE + PROCESS + "\n"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void printsTheEffectiveUserOrWhyNot(Case c) throws Exception {
        onFreshThread(() -> {
            long handles = WinStub.openHandles();
            long[] actingUnder = new long[1];
            byte[] seen = WinStub.captureStdoutBytes(() -> {
                c.arrange().run();
                actingUnder[0] = WinStub.threadToken();
                Velmarch.whoaminow0();
            });
            WinStub.clearFaults();
            assertEquals(shown(c.expected().getBytes(UTF_8)), shown(seen), c.name() + ": printed");
            assertEquals(handles, WinStub.openHandles(), c.name() + ": handles open before and after");
            assertEquals(actingUnder[0], WinStub.threadToken(), c.name() + ": token the thread acts under");
        });
    }

    @Test
    void everyLineIsOutBeforeTheCallReturns() throws Exception {
        onFreshThread(() -> {
            WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
            String seen = WinStub.captureStdout(() -> {
                System.out.println("before");
                System.out.flush();
                Velmarch.whoaminow0();
                System.out.println("after");
                System.out.flush();
            });
            assertEquals("before\n" + of(NO_THREAD_TOKEN, 6) + PROCESS + "\nafter\n", seen);
        });
    }

    @Test
    void failedQueryPrintsItsOwnCodeEvenWhenTheCloseFailsToo() throws Exception {
        onFreshThread(() -> {
            long handles = WinStub.openHandles();
            WinStub.failOnce("GetTokenInformation", WinStub.ERROR_INSUFFICIENT_BUFFER);
            WinStub.failOnce("CloseHandle", WinStub.ERROR_INVALID_HANDLE);
            assertEquals(of(USER_UNREADABLE, 122), WinStub.captureStdout(Velmarch::whoaminow0));
            assertEquals(handles + 1, WinStub.openHandles(), "the close was tried once and failed");
        });
    }

    private static int token(int account) {
        return WinStub.impersonationToken(account);
    }

    private static WinStub.Body arrangeUnder(String accountName) {
        int handle = token(WinStub.addAccount(accountName));
        return () -> Velmarch.set0(holder(handle));
    }

    private static Case named(String name, String accountName, String printed) {
        return new Case("name: " + name, arrangeUnder(accountName), printed + "\n");
    }

    /** The bytes as text, with newlines, backslashes and every byte outside printable ASCII escaped. */
    private static String shown(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) {
            int u = b & 0xFF;
            if (u == '\n') {
                s.append("\\n");
            } else if (u >= 0x20 && u < 0x7F && u != '\\') {
                s.append((char) u);
            } else {
                s.append(String.format("\\x%02X", u));
            }
        }
        return s.toString();
    }
}
