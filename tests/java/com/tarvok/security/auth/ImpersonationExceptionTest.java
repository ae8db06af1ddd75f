package com.tarvok.security.auth;

import static com.tarvok.security.auth.Tokens.holder;
import static com.tarvok.winstub.WinStub.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvok.security.auth.ImpersonationException.Step;
import com.tarvok.winstub.WinStub;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Failures typed: the native's message word for word, the Windows code it names, the step, the
 * native's exception as the cause; while the natives go on raising the plain exception.
 */
class ImpersonationExceptionTest {
    @AfterEach
    void clearFaults() {
        WinStub.clearFaults();
    }

    /** The messages of the README's "Messages" section: the first column of its tables. */
    private static List<String> documentedMessages() throws Exception {
        Path readme = Path.of(System.getProperty("velmarch.source.dir"), "README.md");
        List<String> formats = new ArrayList<>();
        boolean inSection = false;
        for (String line : Files.readAllLines(readme, StandardCharsets.UTF_8)) {
            if (line.startsWith("#")) inSection = line.equals("### Messages");
            if (inSection && line.startsWith("| `")) formats.add(line.substring(3, line.indexOf('`', 3)));
        }
        // The one with a number after its code, and one of whoaminow0's, show both tables were read.
        assertTrue(formats.contains("Couldnt SetThreadToken or ImpersonateLoggedOnUser (%d) in restore0")
                && formats.contains("Couldnt LookupAccountSid %d"), "the README's messages: " + formats);
        return formats;
    }

    @Test
    void errorCodeIsTheCodeInEveryDocumentedMessage() throws Exception {
        int[] codes = {5, 0, 1349, 2147483647, -2147024891};
        for (String format : documentedMessages()) {
            for (int code : codes) {
                String message = format.replace("%d", Integer.toString(code));
                int expected = format.contains("%d") ? code : 0;
                ImpersonationException e = new ImpersonationException(Step.RESTORE0,
                        new UnsupportedOperationException(message));
                assertEquals(expected, e.errorCode(), "code of \"" + message + "\"");
                assertEquals(message, e.getMessage(), "message of \"" + message + "\"");
                if (!format.contains("%d")) break;
            }
        }
    }

    @Test
    void errorCodeIsZeroForMessagesWithoutOne() {
        String[] messages = {"set0 cannot tell whether it runs on a virtual thread", "", "code 12x", "(x) 9a", null};
        for (String message : messages) {
            ImpersonationException e = new ImpersonationException(Step.SET0, new UnsupportedOperationException(message));
            assertEquals(0, e.errorCode(), "code of " + message);
            assertEquals(message == null ? "" : message, e.getMessage(), "message of " + message);
        }
    }

    /** A failure through the scope API: how to cause it, the step, the native's message. */
    private record Real(String name, WinStub.Body failing, Step step, String message, int code) {}

    @Test
    void scopesRaiseTheNativesFailuresTyped() throws Exception {
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        int bob = WinStub.impersonationToken(Tokens.BOB);
        for (Real c : List.of(
                new Real("enter with an unknown handle", () -> ImpersonationScope.enter(0x7ffffffc), Step.SET0,
                        "Couldn't impersonate the user 6", 6),
                new Real("close whose put back fails through SetThreadToken", () -> {
                    try (ImpersonationScope outer = ImpersonationScope.enter(alice)) {
                        ImpersonationScope inner = ImpersonationScope.enter(bob);
                        WinStub.failOnce("ImpersonateLoggedOnUser", 1349);
                        WinStub.failOnce("SetThreadToken", 1346);
                        inner.close();
                    }
                }, Step.RESTORE0, "Couldnt SetThreadToken or ImpersonateLoggedOnUser (1346) in restore0", 1346),
                new Real("close whose history cannot be read", () -> {
                    ImpersonationScope scope = ImpersonationScope.enter(alice);
                    WinStub.failOnce("TlsGetValue", -2147024891);
                    scope.close();
                }, Step.RESTORE0, "Couldn't read the thread's history -2147024891", -2147024891))) {
            onFreshThread(() -> {
                ImpersonationException e = assertThrows(ImpersonationException.class, c.failing()::run, c.name());
                assertTrue(e.getMessage().startsWith(c.message()), c.name() + ": message " + e.getMessage());
                assertEquals(c.step(), e.step(), c.name() + ": step");
                assertEquals(c.code(), e.errorCode(), c.name() + ": code");
                assertEquals(UnsupportedOperationException.class, e.getCause().getClass(), c.name() + ": cause");
                assertEquals(c.message(), e.getCause().getMessage(), c.name() + ": the native's message");
            });
        }
    }

    @Test
    void nativesStillRaiseThePlainException() throws Exception {
        record Raw(String name, Runnable step) {}
        for (Raw c : List.of(new Raw("set0", () -> Velmarch.set0(holder(0x7ffffffc))), new Raw("restore0", () -> {
            Velmarch.set0(holder(WinStub.impersonationToken(Tokens.ALICE)));
            WinStub.failOnce("TlsGetValue", 6);
            Velmarch.restore0();
        }))) {
            onFreshThread(() -> {
                UnsupportedOperationException e = assertThrows(UnsupportedOperationException.class, c.step()::run, c.name());
                assertEquals(UnsupportedOperationException.class, e.getClass(), c.name() + ": " + e);
            });
        }
    }

    @Test
    void survivesSerialization() throws Exception {
        ImpersonationException sent = new ImpersonationException(Step.WHOAMI0,
                new UnsupportedOperationException("Couldnt LookupAccountSid 1332"), "; and more");
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(sent);
        }
        ImpersonationException got;
        try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
            got = (ImpersonationException) in.readObject();
        }
        assertEquals("Couldnt LookupAccountSid 1332; and more", got.getMessage());
        assertEquals(Step.WHOAMI0, got.step());
        assertEquals(1332, got.errorCode());
        assertEquals("Couldnt LookupAccountSid 1332", got.getCause().getMessage());
        assertFalse(got.getCause() instanceof ImpersonationException, "cause: " + got.getCause());
    }

    @Test
    void refusesNullStepOrCause() {
        assertThrows(NullPointerException.class,
                () -> new ImpersonationException(null, new UnsupportedOperationException("x 5")));
        assertThrows(NullPointerException.class, () -> new ImpersonationException(Step.SET0, null));
    }
}
