package com.tarvok.security.auth;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import com.tarvok.winstub.WinStub;
import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.function.UnaryOperator;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Where the library's native half comes from: the file named by velmarch.library, else the jar's
 * verified copy, else java.library.path; and how a copy is put on the disk and cleaned up.
 */
class NativeLoadingTest {
    private static final Path VELMARCH_JAR = Arrays.stream(System.getProperty("velmarch.test.classpath").split(File.pathSeparator))
            .map(Path::of).filter(p -> p.getFileName().toString().equals("velmarch.jar")).findFirst().orElseThrow();
    private static final Path BUILT_LIBRARY = Path.of(System.getProperty("java.library.path").split(File.pathSeparator)[0],
            System.mapLibraryName("Velmarch"));
    private static final String JAR_COPY = "com/tarvok/security/auth/native/linux-x86-64/libVelmarch.so";
    private static final String PROCESS_USER = WinStub.accountName(WinStub.processAccount());

    /** Loads Velmarch with nothing but velmarch.jar on the class path and reports what it mapped. */
    private static final String PROBE = """
            import com.tarvok.security.auth.Velmarch;
            import java.nio.file.Files;
            import java.nio.file.Paths;
            import java.util.LinkedHashSet;
            import java.util.Set;

            public class Probe {
                public static void main(String[] args) throws Exception {
                    try {
                        Velmarch.restore0();
                        System.out.println("loaded");
                        System.out.flush();
                        Velmarch.whoaminow0();
                    } catch (UnsatisfiedLinkError e) {
                        System.out.println("UnsatisfiedLinkError: " + e.getMessage());
                    }
                    Set<String> mapped = new LinkedHashSet<>();
                    for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                        if (line.contains("libVelmarch.so")) mapped.add(line.substring(line.indexOf('/')));
                    }
                    for (String file : mapped) System.out.println("mapped: " + file);
                }
            }
            """;

    @TempDir
    Path temp;
    /** The children's java.io.tmpdir, where a copy from the jar goes. */
    private Path tmp;
    private Path work;
    private Path probe;

    @BeforeEach
    void lay() throws IOException {
        tmp = Files.createDirectory(temp.resolve("tmp"));
        work = Files.createDirectory(temp.resolve("work"));
        probe = Files.writeString(Files.createDirectory(temp.resolve("probe")).resolve("Probe.java"), PROBE);
    }

    // ---- Loading, in child JVMs that start afresh ----------------------------------------------

    @Test
    void jarAloneOnTheClassPathLoadsItsCopyAndLeavesNothingBehind() throws Exception {
        Probed seen = probe(work, VELMARCH_JAR);
        assertEquals("loaded\n" + PROCESS_USER + "\n", seen.printed, "printed:\n" + seen.out);
        assertEquals(1, seen.mapped.size(), "libraries mapped: " + seen.mapped);
        String mapped = seen.mapped.get(0);
        assertTrue(mapped.startsWith(tmp + "/velmarch-") && mapped.endsWith("/libVelmarch.so (deleted)"),
                "expected a copy in a folder of its own under " + tmp + ", removed once loaded; mapped: " + mapped);
        assertEquals(List.of(), list(tmp), "left in java.io.tmpdir");
    }

    record Named(String name, String property, String workDir, String expectedFile) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Named> namedFiles() {
        return Stream.of(new Named("absolute", "{temp}/elsewhere/libVelmarch.so", "{work}", "{temp}/elsewhere/libVelmarch.so"),
                new Named("relative to the working directory", "sub/libVelmarch.so", "{work}", "{work}/sub/libVelmarch.so"),
                new Named("relative, with ..", "../elsewhere/libVelmarch.so", "{work}", "{temp}/elsewhere/libVelmarch.so"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("namedFiles")
    void propertyLoadsTheFileItNames(Named c) throws Exception {
        copyLibraryTo(temp.resolve("elsewhere"));
        copyLibraryTo(work.resolve("sub"));
        Probed seen = probe(Path.of(fill(c.workDir())), VELMARCH_JAR, "-Dvelmarch.library=" + fill(c.property()));
        assertEquals("loaded\n" + PROCESS_USER + "\n", seen.printed, c + ": printed:\n" + seen.out);
        assertEquals(List.of(Path.of(fill(c.expectedFile())).toRealPath().toString()), seen.mapped, c + ": mapped");
        assertEquals(List.of(), list(tmp), c + ": the jar's copy is not extracted");
    }

    @Test
    void propertyNamingAMissingFileFailsWithoutTryingAnythingElse() throws Exception {
        copyLibraryTo(work); // a library in the working directory and on java.library.path, not to be taken
        Probed seen = probe(work, VELMARCH_JAR, "-Dvelmarch.library=no-such/libVelmarch.so", "-Djava.library.path=" + work);
        String message = seen.failure();
        assertContainsAll(message, "the file named by the system property velmarch.library, no-such/libVelmarch.so ("
                        + work.resolve("no-such/libVelmarch.so") + ")",
                "2. the copy in the jar, " + JAR_COPY + ": not tried, as velmarch.library names the file to load",
                "3. System.loadLibrary(\"Velmarch\") on java.library.path=" + work + ": not tried");
        assertEquals(List.of(), seen.mapped, "mapped");
        assertEquals(List.of(), list(tmp), "left in java.io.tmpdir");
    }

    @Test
    void libraryPlantedOnTheLibraryPathAndInTheWorkingDirectoryIsNotLoaded() throws Exception {
        Path planted = copyLibraryTo(work);
        Probed seen = probe(work, VELMARCH_JAR, "-Djava.library.path=" + work + File.pathSeparator + ".");
        assertEquals("loaded\n" + PROCESS_USER + "\n", seen.printed, "printed:\n" + seen.out);
        assertEquals(1, seen.mapped.size(), "libraries mapped: " + seen.mapped);
        assertTrue(seen.mapped.get(0).startsWith(tmp + "/velmarch-"),
                "expected the jar's copy, not " + planted + "; mapped: " + seen.mapped.get(0));
    }

    record Damage(String name, UnaryOperator<byte[]> library, boolean keepRecord, String expected) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Damage> damagedJars() throws IOException {
        byte[] real = Files.readAllBytes(BUILT_LIBRARY);
        // Trailing bytes leave the library loadable: only the hash check can stop it.
        byte[] extended = Arrays.copyOf(real, real.length + 16);
        String recorded = sha256(real);
        return Stream.of(
                new Damage("bytes that are not the recorded ones", b -> extended, true,
                        "has the SHA-256 " + sha256(extended) + ", the jar records " + recorded + ": refused, not loaded"),
                new Damage("no recorded SHA-256", b -> b, false, "the jar records no SHA-256 for it"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("damagedJars")
    void damagedCopyInTheJarIsRefusedAndNothingElseLoaded(Damage d) throws Exception {
        Path jar = temp.resolve("damaged.jar");
        try (JarFile in = new JarFile(VELMARCH_JAR.toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar))) {
            for (JarEntry entry : in.stream().toList()) {
                byte[] bytes = in.getInputStream(entry).readAllBytes();
                if (entry.getName().equals(JAR_COPY + ".sha256") && !d.keepRecord()) continue;
                if (entry.getName().equals(JAR_COPY)) bytes = d.library().apply(bytes);
                out.putNextEntry(new JarEntry(entry.getName()));
                out.write(bytes);
                out.closeEntry();
            }
        }
        // The real library on java.library.path: falling back to it would hide the damage.
        Probed seen = probe(work, jar, "-Djava.library.path=" + BUILT_LIBRARY.getParent());
        assertContainsAll(seen.failure(), "2. the copy in the jar, " + JAR_COPY + ": ", d.expected(),
                "3. System.loadLibrary(\"Velmarch\") on java.library.path=" + BUILT_LIBRARY.getParent()
                        + ": not tried, as the jar has a copy for linux-x86-64");
        assertEquals(List.of(), seen.mapped, d + ": mapped");
        assertEquals(List.of(), list(tmp), d + ": left in java.io.tmpdir");
    }

    record Foreign(String name, String arch, String dataModel, String platform, String jarLine) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Foreign> platformsWithoutACopy() {
        return Stream.of(
                new Foreign("32-bit x86", "x86", "32", "os.arch=x86, data model 32",
                        "the copy in the jar, com/tarvok/security/auth/native/linux-x86/libVelmarch.so: the jar has none for linux-x86"),
                new Foreign("os.arch and data model disagree", "amd64", "32", "os.arch=amd64, data model 32",
                        "the copy in the jar: os.arch amd64 and data model 32 disagree, so no copy is safe to try"),
                new Foreign("an architecture without copies", "aarch64", "64", "os.arch=aarch64, data model 64",
                        "the copy in the jar: it has copies for x86 and x86-64 only, not for aarch64"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("platformsWithoutACopy")
    void failedLoadListsEveryPlaceAndNeverTriesTheOtherDataModel(Foreign f) throws Exception {
        Path empty = Files.createDirectory(temp.resolve("empty"));
        Probed seen = probe(work, VELMARCH_JAR, "-Dos.arch=" + f.arch(), "-Dsun.arch.data.model=" + f.dataModel(),
                "-Djava.library.path=" + empty);
        String message = seen.failure();
        String version;
        try (JarFile jar = new JarFile(VELMARCH_JAR.toFile())) {
            version = jar.getManifest().getMainAttributes().getValue("Implementation-Version");
        }
        assertContainsAll(message, "Velmarch " + version + " could not load its native library on os.name=Linux, " + f.platform(),
                "1. the file named by the system property velmarch.library: not set", "2. " + f.jarLine(),
                "3. System.loadLibrary(\"Velmarch\") on java.library.path=" + empty + ": no Velmarch in java.library.path",
                "The system property velmarch.library names the library's file to load instead");
        assertFalse(message.contains("linux-x86-64"), f + ": the 64-bit copy is named:\n" + message);
        assertEquals(List.of(), seen.mapped, f + ": mapped");
        assertEquals(List.of(), list(tmp), f + ": nothing is extracted");
    }

    // ---- The test JVM itself ---------------------------------------------------------------------

    @Test
    void testsLoadTheJarsCopyAndShareOneStandInWithIt() throws Exception {
        Velmarch.restore0();
        int alice = WinStub.impersonationToken(Tokens.ALICE);
        List<String> mapped = mappedFiles(".so");
        List<String> standIns = mapped.stream().filter(f -> f.endsWith("/libwinstub.so")).toList();
        List<String> velmarch = mapped.stream().filter(f -> f.contains("libVelmarch.so")).toList();
        assertEquals(1, standIns.size(), "copies of the stand-in mapped: " + standIns);
        assertEquals(1, velmarch.size(), "libraries mapped: " + velmarch);
        assertTrue(velmarch.get(0).contains("/velmarch-") && !velmarch.get(0).equals(BUILT_LIBRARY.toString()),
                "expected the jar's copy, mapped: " + velmarch.get(0));
        WinStub.onFreshThread(() -> {
            Velmarch.set0(Tokens.holder(alice));
            Tokens.assertActsUnder(alice, "set0 with a token the tests' WinStub made");
        });
    }

    @Test
    void versionIsTheManifests() throws IOException {
        try (JarFile jar = new JarFile(VELMARCH_JAR.toFile())) {
            assertEquals(jar.getManifest().getMainAttributes().getValue("Implementation-Version"), Velmarch.version());
        }
    }

    // ---- Extraction and cleaning, called directly ------------------------------------------------

    @Test
    void eachExtractionGetsAFreshFolderOnlyItsUserCanUse() throws Exception {
        byte[] bytes = "not a library, only bytes".getBytes(UTF_8);
        NativeLibrary.Extracted first = NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", sha256(bytes), tmp);
        NativeLibrary.Extracted second = NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", sha256(bytes), tmp);
        assertNotEquals(first.folder, second.folder, "two extractions, one folder");
        for (NativeLibrary.Extracted copy : List.of(first, second)) {
            assertEquals(tmp, copy.folder.getParent(), "folder's place");
            assertTrue(copy.folder.getFileName().toString().matches("velmarch-\\d{6,}"), "unguessable name: " + copy.folder);
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(copy.folder)), "folder's mode");
            assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(copy.file)), "file's mode");
            assertEquals(currentUser(), Files.getOwner(copy.folder), "folder's owner");
            assertEquals(new String(bytes, UTF_8), Files.readString(copy.file), "file's bytes");
        }
        first.remove();
        second.remove();
        assertEquals(List.of(), list(tmp), "left after both were removed");
    }

    @Test
    void rootThatOthersMayRenameInIsRefusedUnlessSticky() throws Exception {
        byte[] bytes = {1, 2, 3};
        for (String mode : List.of("777", "770", "1777")) {
            Path root = Files.createDirectory(temp.resolve("root-" + mode));
            assertEquals(0, new ProcessBuilder("chmod", mode, root.toString()).start().waitFor(), "chmod " + mode);
            if (mode.equals("1777")) {
                NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", sha256(bytes), root).remove();
            } else {
                IOException refused = assertThrows(IOException.class,
                        () -> NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", sha256(bytes), root),
                        "mode " + mode);
                assertTrue(refused.getMessage().contains("can be written by other users and lacks the sticky bit"),
                        "mode " + mode + ": " + refused.getMessage());
            }
            assertEquals(List.of(), list(root), "mode " + mode + ": left in the root");
        }
    }

    @Test
    void cleaningRemovesTheFoldersOfEndedJvmsOnly() throws Exception {
        Path stale = folder(tmp, "velmarch-1", "in use\n");
        Path settingUp = folder(tmp, "velmarch-2", "");
        Path noLock = folder(tmp, "velmarch-3", null);
        Path notOurs = folder(tmp, "velmarch-4", "in use\n");
        Path behindLink = folder(Files.createDirectory(temp.resolve("outside")), "velmarch-5", "in use\n");
        Path link = Files.createSymbolicLink(tmp.resolve("velmarch-5"), behindLink);
        Path unrelated = folder(tmp, "other-6", "in use\n");
        boolean root = System.getProperty("user.name").equals("root");
        if (root) Files.setOwner(notOurs, tmp.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody"));

        byte[] bytes = {4, 5, 6};
        Process holder = new ProcessBuilder(javaCommand("-cp", System.getProperty("velmarch.test.classpath"),
                HoldsACopy.class.getName(), tmp.toString(), sha256(bytes))).redirectErrorStream(true).start();
        Path live;
        try {
            String said = new BufferedReader(new InputStreamReader(holder.getInputStream(), UTF_8)).readLine();
            assertTrue(said != null && said.startsWith("holding "), "the holding JVM said: " + said);
            live = Path.of(said.substring("holding ".length()));

            NativeLibrary.cleanStale(tmp, null, currentUser());
            assertFalse(Files.exists(stale), "the ended JVM's folder is still there");
            for (Path kept : List.of(settingUp, noLock, link, unrelated, live)) {
                assertTrue(Files.exists(kept, LinkOption.NOFOLLOW_LINKS), "removed: " + kept);
            }
            if (root) assertTrue(Files.exists(notOurs), "another user's folder was removed");
            assertEquals(List.of("in-use.lock", "libVelmarch.so"), list(behindLink), "behind the link");
        } finally {
            // Killed, as a JVM that crashes: the system releases its lock.
            holder.destroyForcibly().waitFor();
        }
        NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", sha256(bytes), tmp).remove();
        assertFalse(Files.exists(live), "the killed JVM's folder is left after the next extraction");
    }

    /** A JVM that extracts a copy into args[0] and holds it until it is killed. */
    static final class HoldsACopy {
        public static void main(String[] args) throws Exception {
            byte[] bytes = {4, 5, 6};
            NativeLibrary.Extracted copy = NativeLibrary.extract(new ByteArrayInputStream(bytes), "libVelmarch.so", args[1], Path.of(args[0]));
            System.out.println("holding " + copy.folder);
            System.out.flush();
            Thread.sleep(Long.MAX_VALUE);
        }
    }

    // ---- Child JVMs, folders and hashes ----------------------------------------------------------

    /** What a probe printed before the list of mapped files, and that list. */
    record Probed(String out, String printed, List<String> mapped) {
        String failure() {
            assertTrue(printed.startsWith("UnsatisfiedLinkError: "), "expected the load to fail, printed:\n" + out);
            return printed;
        }
    }

    private Probed probe(Path workDir, Path classPath, String... options) throws Exception {
        List<String> command = javaCommand(options);
        command.addAll(List.of("-cp", classPath.toString(), probe.toString()));
        Process child = new ProcessBuilder(command).directory(workDir.toFile()).redirectErrorStream(true).start();
        String out = new String(child.getInputStream().readAllBytes(), UTF_8);
        assertEquals(0, child.waitFor(), "the probe's exit code; it printed:\n" + out);
        assertFalse(out.contains("WARNING in native method") || out.contains("WARNING: JNI"),
                "the probe's JVM reported JNI misuse:\n" + out);
        List<String> mapped = new ArrayList<>();
        StringBuilder printed = new StringBuilder();
        for (String line : out.split("\n")) {
            if (line.startsWith("mapped: ")) {
                mapped.add(line.substring("mapped: ".length()));
            } else {
                printed.append(line).append('\n');
            }
        }
        return new Probed(out, printed.toString(), mapped);
    }

    /** This JVM's java, under -Xcheck:jni, with its native-access option, and tmp as java.io.tmpdir. */
    private List<String> javaCommand(String... options) {
        List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.add("-Xcheck:jni");
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (arg.startsWith("--enable-native-access")) command.add(arg);
        }
        command.add("-Djava.io.tmpdir=" + tmp);
        command.addAll(List.of(options));
        return command;
    }

    private String fill(String template) {
        return template.replace("{temp}", temp.toString()).replace("{work}", work.toString());
    }

    private static Path copyLibraryTo(Path folder) throws IOException {
        Files.createDirectories(folder);
        return Files.copy(BUILT_LIBRARY, folder.resolve(BUILT_LIBRARY.getFileName()));
    }

    /** A folder as an extraction leaves it, with a copy and a lock file holding {@code lock} (none if null). */
    private static Path folder(Path parent, String name, String lock) throws IOException {
        Path folder = Files.createDirectory(parent.resolve(name));
        if (lock != null) Files.writeString(folder.resolve("in-use.lock"), lock);
        Files.write(folder.resolve("libVelmarch.so"), new byte[] {7});
        return folder;
    }

    private static List<String> list(Path folder) throws IOException {
        try (Stream<Path> entries = Files.list(folder)) {
            return entries.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    private static List<String> mappedFiles(String suffix) throws IOException {
        return Files.readAllLines(Path.of("/proc/self/maps")).stream().filter(l -> l.indexOf('/') >= 0)
                .map(l -> l.substring(l.indexOf('/'))).filter(f -> f.contains(suffix)).distinct().toList();
    }

    private static UserPrincipal currentUser() throws IOException {
        return Path.of(".").getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName(System.getProperty("user.name"));
    }

    private static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (java.security.NoSuchAlgorithmException e) {
            throw new AssertionError(e);
        }
    }

    private static void assertContainsAll(String message, String... parts) {
        for (String part : parts) {
            assertTrue(message.contains(part), "expected the message to hold \"" + part + "\"; it is:\n" + message);
        }
    }
}
