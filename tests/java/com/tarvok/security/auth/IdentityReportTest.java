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

/**
 * What whoaminow0 prints and whoami0 returns for each identity a thread can have and for each way
 * the look-up fails: one table, so that the two natives are held to the same steps.
 */
class IdentityReportTest {
    private static final String PROCESS = WinStub.accountName(WinStub.processAccount());

    /**
     * {@code arrange} runs on the case's fresh thread, inside the capture, just before the call;
     * {@code arranged} is what it prints itself. whoaminow0 prints {@code printed} after that;
     * whoami0 gives {@code returned}: a name, or "raises " and the message.
     */
    record Case(String name, WinStub.Body arrange, String arranged, String printed, String returned) {
        @Override
        public String toString() {
            return name;
        }
    }

    private static final String RAISES = "raises ";

    /** A thread acting under {@code account}, named alike by both natives. */
    private static Case identity(String name, WinStub.Body arrange, String account) {
        return new Case(name, arrange, "", account + "\n", account);
    }

    /** A look-up that fails: whoaminow0 prints {@code printed}, whoami0 raises {@code line} without its newline. */
    private static Case failing(String name, WinStub.Body arrange, String printed, String line) {
        return new Case(name, arrange, "", printed, RAISES + line.substring(0, line.length() - 1));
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
                identity("not impersonating: the process's user", () -> {}, PROCESS),
                identity("impersonating alice", () -> Velmarch.set0(holder(alice)), "alice"),
                identity("stepped back from bob to alice", () -> {
                    Velmarch.set0(holder(alice));
                    Velmarch.set0(holder(bob));
                    Velmarch.restore0();
                }, "alice"),
                identity("user who may not open their own token: opened as self",
                        () -> Velmarch.set0(holder(mayNotOpenOwn)), "dora"),
                identity("the name alone, without its domain", () -> Velmarch.set0(holder(farAway)), "erin"),
                identity("denied, then no token as self: no line for the denial",
                        () -> WinStub.failOnce("OpenThreadToken", WinStub.ERROR_ACCESS_DENIED), PROCESS),

                // whoaminow0 goes on with the process's user; whoami0 may not, as the thread may be impersonating.
                failing("impersonating, thread token fails with 6", () -> {
                    Velmarch.set0(holder(alice));
                    WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
                }, of(NO_THREAD_TOKEN, 6) + PROCESS + "\n", of(NO_THREAD_TOKEN, 6)),
                failing("denied, then the open as self fails with 6: its code", () -> {
                    Velmarch.set0(holder(mayNotOpenOwn));
                    WinStub.failNth("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE, 2);
                }, of(NO_THREAD_TOKEN, 6) + PROCESS + "\n", of(NO_THREAD_TOKEN, 6)),
                failing("process token cannot be opened",
                        () -> WinStub.failOnce("OpenProcessToken", WinStub.ERROR_ACCESS_DENIED),
                        of(NO_TOKEN_AT_ALL, 5), of(NO_TOKEN_AT_ALL, 5)),
                failing("neither token can be opened", () -> {
                    WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
                    WinStub.failOnce("OpenProcessToken", WinStub.ERROR_NOT_ENOUGH_MEMORY);
                }, of(NO_THREAD_TOKEN, 6) + of(NO_TOKEN_AT_ALL, 8), of(NO_THREAD_TOKEN, 6)),
                failing("GetTokenInformation fails on the thread's token", () -> {
                    Velmarch.set0(holder(alice));
                    WinStub.failOnce("GetTokenInformation", WinStub.ERROR_INSUFFICIENT_BUFFER);
                }, of(USER_UNREADABLE, 122), of(USER_UNREADABLE, 122)),
                failing("GetTokenInformation fails on the process's token",
                        () -> WinStub.failOnce("GetTokenInformation", WinStub.ERROR_ACCESS_DENIED),
                        of(USER_UNREADABLE, 5), of(USER_UNREADABLE, 5)),
                failing("SID maps to no name", () -> Velmarch.set0(holder(unmapped)),
                        of(SID_UNMAPPED, 1332), of(SID_UNMAPPED, 1332)),

                // Printed as UTF-8, a lone surrogate as U+FFFD; returned as the UTF-16 units they are.
                named("Latin with diaeresis", "Zoë", "Zoë"),
                named("Polish", "Łukasz", "Łukasz"),
                named("Chinese", "用户", "用户"),
                named("outside the BMP", "𝓐lice", "𝓐lice"),
                named("longest name that fits, three bytes a unit", "用".repeat(255), "用".repeat(255)),
                failing("name longer than the name buffer", arrangeUnder("a".repeat(256)),
                        of(SID_UNMAPPED, 122), of(SID_UNMAPPED, 122)),
                named("lone high surrogate", "x\uD800y", "x\uFFFDy"),
                named("high surrogate at the end", "z\uDBFF", "z\uFFFD"),
                named("lone low surrogate", "ab\uDC00", "ab\uFFFD"),
                named("surrogates in the wrong order", "\uDC00\uD800", "\uFFFD\uFFFD"),

                new Case("after the token stack's growth line", () -> {
                    for (int i = 0; i < 255; i++) Velmarch.set0(holder(alice));
                }, Messages.GROWTH_LINE, "alice\n", "alice"),
                new Case("after set0's fallback line", () -> {
                    WinStub.hideClass("java/lang/UnsupportedOperationException");
                    try {
                        Velmarch.set0(holder(queryOnly));
                    } finally {
                        WinStub.unhideClasses();
                    }
                }, Messages.SET0_LINE, PROCESS + "\n", PROCESS));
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
            assertEquals(shown((c.arranged() + c.printed()).getBytes(UTF_8)), shown(seen), c.name() + ": printed");
            assertEquals(handles, WinStub.openHandles(), c.name() + ": handles open before and after");
            assertEquals(actingUnder[0], WinStub.threadToken(), c.name() + ": token the thread acts under");
        });
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void returnsTheEffectiveUserOrRaisesWhyNot(Case c) throws Exception {
        onFreshThread(() -> {
            long handles = WinStub.openHandles();
            long[] actingUnder = new long[1];
            String[] returned = new String[1];
            byte[] seen = WinStub.captureStdoutBytes(() -> {
                c.arrange().run();
                actingUnder[0] = WinStub.threadToken();
                try {
                    returned[0] = Velmarch.whoami0();
                } catch (UnsupportedOperationException e) {
                    returned[0] = RAISES + e.getMessage();
                }
            });
            WinStub.clearFaults();
            assertEquals(escaped(c.returned()), escaped(returned[0]), c.name() + ": returned");
            assertEquals(shown(c.arranged().getBytes(UTF_8)), shown(seen), c.name() + ": printed, beside the arrangement's own");
            assertEquals(handles, WinStub.openHandles(), c.name() + ": handles open before and after");
            assertEquals(actingUnder[0], WinStub.threadToken(), c.name() + ": token the thread acts under");
        });
    }

    @Test
    void whoami0PrintsTheLineAndReturnsNullWhenTheExceptionClassIsMissing() throws Exception {
        int unmapped = token(WinStub.addAccount("ghost2", "VELMARCH-HOST", WinStub.ACCOUNT_UNMAPPED));
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        for (Case c : List.of(
                failing("thread token fails with 6", () -> {
                    Velmarch.set0(holder(alice));
                    WinStub.failOnce("OpenThreadToken", WinStub.ERROR_INVALID_HANDLE);
                }, of(NO_THREAD_TOKEN, 6), of(NO_THREAD_TOKEN, 6)),
                failing("process token cannot be opened",
                        () -> WinStub.failOnce("OpenProcessToken", WinStub.ERROR_ACCESS_DENIED),
                        of(NO_TOKEN_AT_ALL, 5), of(NO_TOKEN_AT_ALL, 5)),
                failing("GetTokenInformation fails",
                        () -> WinStub.failOnce("GetTokenInformation", WinStub.ERROR_INSUFFICIENT_BUFFER),
                        of(USER_UNREADABLE, 122), of(USER_UNREADABLE, 122)),
                failing("SID maps to no name", () -> Velmarch.set0(holder(unmapped)),
                        of(SID_UNMAPPED, 1332), of(SID_UNMAPPED, 1332)))) {
            onFreshThread(() -> {
                c.arrange().run();
                String[] returned = {"not called"};
                WinStub.hideClass(Messages.UOE);
                String printed;
                try {
                    printed = WinStub.captureStdout(() -> returned[0] = Velmarch.whoami0());
                } finally {
                    WinStub.unhideClasses();
                    WinStub.clearFaults();
                }
                assertEquals(null, returned[0], c.name() + ": returned");
                assertEquals(c.printed(), printed, c.name() + ": printed instead");
            });
        }
    }

    @Test
    void whoami0LeavesTheJvmsOutOfMemoryErrorWhenTheStringCannotBeMade() throws Exception {
        onFreshThread(() -> {
            long handles = WinStub.openHandles();
            String[] seen = {"returned normally"};
            String printed = WinStub.captureStdout(() -> {
                WinStub.failNewString(true);
                try {
                    seen[0] = "returned " + Velmarch.whoami0();
                } catch (OutOfMemoryError e) {
                    seen[0] = "OutOfMemoryError: " + e.getMessage();
                } finally {
                    WinStub.failNewString(false);
                }
            });
            assertEquals("OutOfMemoryError: Java heap space (NewString made to fail)", seen[0], "whoami0 without heap");
            assertEquals("", printed, "printed");
            assertEquals(handles, WinStub.openHandles(), "handles open before and after");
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
        return new Case("name: " + name, arrangeUnder(accountName), "", printed + "\n", accountName);
    }

    /** The text with every UTF-16 unit outside printable ASCII escaped, so that lone surrogates show. */
    private static String escaped(String text) {
        if (text == null) return "null";
        StringBuilder s = new StringBuilder();
        for (char u : text.toCharArray()) {
            if (u >= 0x20 && u < 0x7F && u != '\\') {
                s.append(u);
            } else {
                s.append(String.format("\\u%04X", (int) u));
            }
        }
        return s.toString();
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
