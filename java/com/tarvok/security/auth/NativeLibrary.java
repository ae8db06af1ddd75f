package com.tarvok.security.auth;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.Channels;
import java.nio.channels.FileChannel;
import java.nio.channels.FileLock;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.FileSystem;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Set;

/**
 * Finds and loads the library's native half, in this order:
 *
 * <ol>
 *   <li>the file named by the system property {@value Velmarch#LIBRARY_PROPERTY}, and nothing else
 *       when it is set;
 *   <li>the copy carried in the jar for this JVM's OS and data model, written into a new folder that
 *       only this user may use and checked against the SHA-256 recorded in the jar before loading;
 *   <li>only when the jar has no copy for this platform, {@code System.loadLibrary("Velmarch")}.
 * </ol>
 *
 * <p>{@code java.library.path} comes last on purpose: on Windows it holds the working directory and
 * {@code PATH}, where whoever can write a folder could plant a DLL, and a security library must not
 * prefer that over its own verified copy.
 */
final class NativeLibrary {
    /** Where the copies live in the jar, relative to this package: {@code native/<platform>/<file>}. */
    static final String RESOURCE_FOLDER = "native/";
    /** The SHA-256 of each copy sits beside it, as {@code sha256sum} writes it. */
    static final String HASH_SUFFIX = ".sha256";
    /** Every extraction folder is {@code java.io.tmpdir/velmarch-<random>}. */
    static final String FOLDER_PREFIX = "velmarch-";
    /** Locked for as long as its JVM may still load the folder's copy; see {@link #removeIfStale}. */
    static final String LOCK_FILE = "in-use.lock";

    private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_READ_WRITE = PosixFilePermissions.fromString("rw-------");
    private static final int STICKY_BIT = 01000;
    private static final List<String> X86 = Arrays.asList("x86", "i386", "i486", "i586", "i686");
    private static final List<String> X86_64 = Arrays.asList("amd64", "x86_64");

    /**
     * The lock of a copy that is loaded and could not be removed (Windows keeps a loaded DLL's file),
     * held until this JVM ends so that no other JVM takes the folder for stale meanwhile. The lock
     * also keeps its channel reachable, which would otherwise be closed once collected.
     */
    private static FileLock keptCopy;

    private NativeLibrary() {}

    // ---- Loading ---------------------------------------------------------------------------------

    static void load() {
        Platform platform = Platform.of(System.getProperty("os.name"), System.getProperty("os.arch"),
                System.getProperty("sun.arch.data.model"));
        String jarCopy = platform.key == null ? null : RESOURCE_FOLDER + platform.key + "/" + platform.fileName;
        String propertyPlace = "the file named by the system property " + Velmarch.LIBRARY_PROPERTY;
        String jarPlace = "the copy in the jar" + (jarCopy == null ? "" : ", " + packagePath() + jarCopy);
        String pathPlace = "System.loadLibrary(\"Velmarch\") on java.library.path="
                + System.getProperty("java.library.path");
        List<String> tried = new ArrayList<>();

        String named = System.getProperty(Velmarch.LIBRARY_PROPERTY);
        if (named != null && !named.isEmpty()) {
            // The caller chose the file: loading another one instead would hide the mistake.
            String notTried = "not tried, as " + Velmarch.LIBRARY_PROPERTY + " names the file to load";
            Throwable failed;
            try {
                Path file = Paths.get(named).toAbsolutePath();
                try {
                    System.load(file.toString());
                    return;
                } catch (UnsatisfiedLinkError e) {
                    tried.add(propertyPlace + ", " + named + " (" + file + "): " + e.getMessage());
                    failed = e;
                }
            } catch (RuntimeException e) {
                tried.add(propertyPlace + ", " + named + ": not a usable path: " + e.getMessage());
                failed = e;
            }
            tried.add(jarPlace + ": " + notTried);
            tried.add(pathPlace + ": " + notTried);
            throw failure(platform, tried, failed);
        }
        tried.add(propertyPlace + ": not set");

        if (jarCopy != null && NativeLibrary.class.getResource(jarCopy) != null) {
            try {
                loadFromJar(jarCopy, platform.fileName);
                return;
            } catch (IOException | RuntimeException | UnsatisfiedLinkError e) {
                // A damaged or unloadable copy is an error, not a reason to take whatever
                // java.library.path offers.
                tried.add(jarPlace + ": " + e.getMessage());
                tried.add(pathPlace + ": not tried, as the jar has a copy for " + platform.key);
                throw failure(platform, tried, e);
            }
        }
        tried.add(jarPlace + ": " + (jarCopy == null ? platform.noCopy : "the jar has none for " + platform.key));

        try {
            System.loadLibrary("Velmarch");
        } catch (UnsatisfiedLinkError e) {
            tried.add(pathPlace + ": " + e.getMessage());
            throw failure(platform, tried, e);
        }
    }

    private static UnsatisfiedLinkError failure(Platform platform, List<String> tried, Throwable cause) {
        StringBuilder message = new StringBuilder();
        message.append("Velmarch ").append(LibraryVersion.VALUE).append(" could not load its native library on ")
                .append(platform.description).append(". Tried, in this order:");
        for (int i = 0; i < tried.size(); i++) {
            message.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        }
        message.append("\nThe system property ").append(Velmarch.LIBRARY_PROPERTY)
                .append(" names the library's file to load instead, e.g. -D").append(Velmarch.LIBRARY_PROPERTY)
                .append("=C:\\app\\win64\\Velmarch.dll");
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        error.initCause(cause);
        return error;
    }

    private static String packagePath() {
        return NativeLibrary.class.getPackage().getName().replace('.', '/') + "/";
    }

    private static void loadFromJar(String resource, String fileName) throws IOException {
        String expected = recordedSha256(resource + HASH_SUFFIX);
        Path root = extractionRoot();
        Extracted copy;
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) throw new IOException("cannot be read from the jar");
            copy = extract(in, fileName, expected, root);
        }
        try {
            System.load(copy.file.toString());
        } catch (UnsatisfiedLinkError e) {
            copy.remove();
            throw e;
        }
        copy.removeOrKeepWhileLoaded();
    }

    private static String recordedSha256(String resource) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) throw new IOException("the jar records no SHA-256 for it (" + resource + " is missing)");
            String text = new String(readAll(in), StandardCharsets.US_ASCII).trim();
            String hex = text.split("\\s+", 2)[0].toLowerCase(Locale.ROOT);
            if (!hex.matches("[0-9a-f]{64}")) {
                throw new IOException("the jar's " + resource + " holds no SHA-256: " + text);
            }
            return hex;
        }
    }

    // ---- Extraction ------------------------------------------------------------------------------

    /** A verified copy in a folder of its own, locked until it is removed or its JVM ends. */
    static final class Extracted {
        final Path folder;
        final Path file;
        private final FileChannel lockChannel;
        private final FileLock lock;

        private Extracted(Path folder, Path file, FileChannel lockChannel, FileLock lock) {
            this.folder = folder;
            this.file = file;
            this.lockChannel = lockChannel;
            this.lock = lock;
        }

        /** Removes the copy, its lock and its folder; what cannot be removed is left to a later cleaning. */
        void remove() {
            try {
                Files.deleteIfExists(file);
                Files.deleteIfExists(folder.resolve(LOCK_FILE));
                lockChannel.close();
                Files.deleteIfExists(folder);
            } catch (IOException e) {
                closeQuietly(lockChannel);
            }
        }

        /**
         * After the load: a POSIX system lets the file go while it stays mapped, so nothing is left
         * behind; Windows refuses to delete a loaded DLL, so the folder stays, locked until this JVM
         * ends, and the first JVM to start after that removes it.
         */
        void removeOrKeepWhileLoaded() {
            try {
                Files.delete(file);
            } catch (IOException e) {
                keptCopy = lock;
                return;
            }
            remove();
        }
    }

    /** {@code java.io.tmpdir}, refused when other users could swap what is put in it. */
    static Path extractionRoot() throws IOException {
        String tmp = System.getProperty("java.io.tmpdir");
        if (tmp == null || tmp.isEmpty()) throw new IOException("java.io.tmpdir is not set");
        Path root = Paths.get(tmp).toAbsolutePath();
        if (!Files.isDirectory(root)) throw new IOException("java.io.tmpdir " + root + " is not a folder");
        return root;
    }

    /**
     * Writes {@code in} as {@code fileName} into a new folder under {@code root} that only this user
     * may use, and reads it back from the disk to check it against {@code expectedSha256}. Stale
     * folders of earlier JVMs are removed on the way.
     */
    static Extracted extract(InputStream in, String fileName, String expectedSha256, Path root) throws IOException {
        checkRootIsSafe(root);
        Path folder = createPrivateFolder(root);
        Path lockFile = folder.resolve(LOCK_FILE);
        Path file = folder.resolve(fileName);
        FileChannel lockChannel = null;
        try {
            lockChannel = FileChannel.open(lockFile, StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE,
                    LinkOption.NOFOLLOW_LINKS);
            FileLock lock = lockChannel.lock();
            // Written only under the lock: an empty lock file marks a folder still being set up.
            lockChannel.write(ByteBuffer.wrap("in use\n".getBytes(StandardCharsets.US_ASCII)));
            write(in, file);
            String seen = sha256(file);
            if (!seen.equals(expectedSha256)) {
                throw new IOException("the extracted copy " + file + " has the SHA-256 " + seen + ", the jar records "
                        + expectedSha256 + ": refused, not loaded");
            }
            cleanStale(root, folder, Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS));
            return new Extracted(folder, file, lockChannel, lock);
        } catch (IOException | RuntimeException e) {
            if (lockChannel != null) closeQuietly(lockChannel);
            deleteQuietly(file);
            deleteQuietly(lockFile);
            deleteQuietly(folder);
            throw e;
        }
    }

    /**
     * Refuses a root in which other users may rename entries (writable by group or others, without
     * the sticky bit, which a shared /tmp has): they could swap our folder between the check and the
     * load.
     */
    private static void checkRootIsSafe(Path root) throws IOException {
        if (!root.getFileSystem().supportedFileAttributeViews().contains("posix")) return;
        Set<PosixFilePermission> permissions = Files.getPosixFilePermissions(root);
        if (!permissions.contains(PosixFilePermission.GROUP_WRITE)
                && !permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
            return;
        }
        boolean sticky;
        try {
            sticky = (((Integer) Files.getAttribute(root, "unix:mode")) & STICKY_BIT) != 0;
        } catch (UnsupportedOperationException | IllegalArgumentException | ClassCastException e) {
            sticky = false;
        }
        if (!sticky) {
            throw new IOException("java.io.tmpdir " + root + " can be written by other users and lacks the sticky bit, "
                    + "so another user could swap the extracted copy; point java.io.tmpdir at a folder of this user's");
        }
    }

    /**
     * A new folder with an unguessable name that only this user may use: mode 0700 on POSIX; on
     * Windows, where the default temp folder is already the user's own, an ACL for the owner alone.
     */
    private static Path createPrivateFolder(Path root) throws IOException {
        FileSystem fileSystem = root.getFileSystem();
        if (fileSystem.supportedFileAttributeViews().contains("posix")) {
            Path folder = Files.createTempDirectory(root, FOLDER_PREFIX, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
            // The umask may have taken bits away; the owner needs all three and nobody else gets any.
            if (!Files.getPosixFilePermissions(folder, LinkOption.NOFOLLOW_LINKS).equals(OWNER_ONLY)) {
                Files.setPosixFilePermissions(folder, OWNER_ONLY);
            }
            return folder;
        }
        Path folder = Files.createTempDirectory(root, FOLDER_PREFIX);
        AclFileAttributeView acl = Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (acl != null) {
            try {
                AclEntry ownerOnly = AclEntry.newBuilder()
                        .setType(AclEntryType.ALLOW)
                        .setPrincipal(acl.getOwner())
                        .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                        .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT)
                        .build();
                acl.setAcl(Collections.singletonList(ownerOnly));
            } catch (IOException | RuntimeException e) {
                deleteQuietly(folder);
                throw e;
            }
        }
        return folder;
    }

    private static void write(InputStream in, Path file) throws IOException {
        Set<StandardOpenOption> options = EnumSet.of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE);
        FileAttribute<?>[] attributes = file.getFileSystem().supportedFileAttributeViews().contains("posix")
                ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE)}
                : new FileAttribute<?>[0];
        try (OutputStream out = Channels.newOutputStream(Files.newByteChannel(file, options, attributes))) {
            byte[] buffer = new byte[64 * 1024];
            for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
        }
    }

    static String sha256(Path file) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("this JVM has no SHA-256", e);
        }
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            byte[] buffer = new byte[64 * 1024];
            for (int n; (n = in.read(buffer)) > 0; ) digest.update(buffer, 0, n);
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) hex.append(String.format("%02x", b & 0xFF));
        return hex.toString();
    }

    // ---- Stale copies ----------------------------------------------------------------------------

    /** Removes the folders of JVMs that have ended, skipping {@code own} and anything not {@code owner}'s. */
    static void cleanStale(Path root, Path own, UserPrincipal owner) {
        try (DirectoryStream<Path> folders = Files.newDirectoryStream(root, FOLDER_PREFIX + "*")) {
            for (Path folder : folders) {
                if (folder.equals(own)) continue;
                try {
                    removeIfStale(folder, owner);
                } catch (IOException | RuntimeException e) {
                    // In use, being set up, or not ours: a later start looks again.
                }
            }
        } catch (IOException | RuntimeException e) {
            // Cleaning is a courtesy: the load must never fail for it.
        }
    }

    /**
     * A folder is stale when its lock file holds the mark and nobody holds the lock: its JVM wrote
     * the mark under the lock and keeps the lock while it may still load the copy, so it has ended.
     * An empty lock file belongs to a JVM that has not locked it yet, and is left alone; so is a
     * copy that the system still has loaded, which refuses to be deleted.
     */
    private static void removeIfStale(Path folder, UserPrincipal owner) throws IOException {
        BasicFileAttributes attributes = Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (!attributes.isDirectory() || !owner.equals(Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS))) return;
        Path lockFile = folder.resolve(LOCK_FILE);
        try (FileChannel channel = FileChannel.open(lockFile, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS)) {
            FileLock lock;
            try {
                lock = channel.tryLock();
            } catch (OverlappingFileLockException e) {
                return; // this JVM's own, through another class loader
            }
            if (lock == null || channel.size() == 0) return;
            try (DirectoryStream<Path> entries = Files.newDirectoryStream(folder)) {
                for (Path entry : entries) {
                    if (!entry.equals(lockFile)) Files.delete(entry);
                }
            }
            Files.delete(lockFile);
        }
        Files.delete(folder);
    }

    // ---- Streams and files -----------------------------------------------------------------------

    private static byte[] readAll(InputStream in) throws IOException {
        java.io.ByteArrayOutputStream out = new java.io.ByteArrayOutputStream();
        byte[] buffer = new byte[4096];
        for (int n; (n = in.read(buffer)) > 0; ) out.write(buffer, 0, n);
        return out.toByteArray();
    }

    private static void closeQuietly(FileChannel channel) {
        try {
            channel.close();
        } catch (IOException e) {
            // Nothing more can be done with it.
        }
    }

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException e) {
            // Left for a later cleaning.
        }
    }

    // ---- Platform --------------------------------------------------------------------------------

    /** This JVM's platform as the jar names its copies, or why the jar can have none for it. */
    static final class Platform {
        /** {@code windows-x86}, {@code windows-x86-64}, {@code linux-x86-64}, ...; null when no copy can exist. */
        final String key;
        final String fileName;
        final String description;
        final String noCopy;

        private Platform(String key, String fileName, String description, String noCopy) {
            this.key = key;
            this.fileName = fileName;
            this.description = description;
            this.noCopy = noCopy;
        }

        /**
         * The data model decides between the 32-bit and the 64-bit copy, so that a 32-bit JVM never
         * tries the 64-bit one; os.arch must agree with it.
         */
        static Platform of(String osName, String osArch, String dataModel) {
            String arch = osArch == null ? "" : osArch.toLowerCase(Locale.ROOT);
            int archBits = X86.contains(arch) ? 32 : X86_64.contains(arch) ? 64 : 0;
            boolean modelKnown = "32".equals(dataModel) || "64".equals(dataModel);
            int bits = modelKnown ? Integer.parseInt(dataModel) : archBits;
            String description = "os.name=" + osName + ", os.arch=" + osArch + ", data model "
                    + (bits == 0 ? String.valueOf(dataModel) : bits + (modelKnown ? "" : " (from os.arch)"));

            String system = osName == null ? null
                    : osName.startsWith("Windows") ? "windows" : osName.equals("Linux") ? "linux" : null;
            if (system == null) return none(description, "it has copies for Windows and Linux only, not for " + osName);
            if (archBits == 0) return none(description, "it has copies for x86 and x86-64 only, not for " + osArch);
            if (bits != archBits) {
                return none(description, "os.arch " + osArch + " and data model " + dataModel
                        + " disagree, so no copy is safe to try");
            }
            String key = system + (bits == 32 ? "-x86" : "-x86-64");
            return new Platform(key, system.equals("windows") ? "Velmarch.dll" : "libVelmarch.so", description, null);
        }

        private static Platform none(String description, String why) {
            return new Platform(null, null, description, why);
        }
    }
}
