package com.tarvok.security.auth;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;

/** The copies' SHA-256: as the jar records it beside each copy, and of the bytes of a file. */
final class CopyHash {
    /** The SHA-256 of each copy sits beside it, as {@code sha256sum} writes it. */
    static final String HASH_SUFFIX = ".sha256";
    /** Longer than any line {@code sha256sum} writes for a copy: a longer entry is refused unread. */
    static final int HASH_ENTRY_LIMIT = 512;

    /** Beside a copy: the names of the files it needs beside it, one a line, each with its SHA-256. */
    static final String NEEDS_SUFFIX = ".needs";

    private static final String HEX = "0123456789abcdef";

    private CopyHash() {}

    /** The copy's SHA-256 as the jar records it, read with a small bound. */
    static String recordedSha256(String resource) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) throw new IOException("the jar records no SHA-256 for it (" + resource + " is missing)");
            return parseSha256(in, resource);
        }
    }

    /**
     * The files that the copy {@code resource} needs beside it, by name, with their recorded
     * SHA-256s; none when the jar lists none. Each is a plain name in the copy's own folder.
     */
    static Map<String, String> companions(String resource) throws IOException {
        Map<String, String> companions = new LinkedHashMap<>();
        String folder = resource.substring(0, resource.lastIndexOf('/') + 1);
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource + NEEDS_SUFFIX)) {
            if (in == null) return companions;
            String text = boundedEntry(in);
            if (text == null) {
                throw new IOException("the jar's " + resource + NEEDS_SUFFIX + " is longer than " + HASH_ENTRY_LIMIT
                        + " bytes: refused, not loaded");
            }
            for (String line : text.split("\n")) {
                String name = line.trim();
                if (name.isEmpty()) continue;
                if (!isPlainName(name) || resource.endsWith("/" + name)) {
                    throw new IOException("the jar's " + resource + NEEDS_SUFFIX + " names " + name
                            + ", which is no other file's plain name: refused, not loaded");
                }
                companions.put(name, recordedSha256(folder + name + HASH_SUFFIX));
            }
        }
        return companions;
    }

    private static boolean isPlainName(String name) {
        if (name.startsWith(".") || name.length() > 100) return false;
        for (int i = 0; i < name.length(); i++) {
            char c = name.charAt(i);
            if (!(c >= 'a' && c <= 'z' || c >= 'A' && c <= 'Z' || c >= '0' && c <= '9' || c == '.' || c == '_' || c == '-')) {
                return false;
            }
        }
        return true;
    }

    static String parseSha256(InputStream in, String resource) throws IOException {
        String entry = boundedEntry(in);
        if (entry == null) {
            throw new IOException("the jar's " + resource + " is longer than " + HASH_ENTRY_LIMIT
                    + " bytes, so it is no SHA-256 line: refused, not loaded");
        }
        String text = entry.trim();
        int end = 0;
        while (end < text.length() && !Character.isWhitespace(text.charAt(end))) end++;
        String hex = text.substring(0, end).toLowerCase(Locale.ROOT);
        if (!isSha256(hex)) {
            throw new IOException("the jar's " + resource + " holds no SHA-256: refused, not loaded");
        }
        return hex;
    }

    /** An entry of the jar, as ASCII, read no further than {@link #HASH_ENTRY_LIMIT} bytes; null when it is longer. */
    private static String boundedEntry(InputStream in) throws IOException {
        byte[] entry = new byte[HASH_ENTRY_LIMIT + 1];
        int length = 0;
        for (int n; length < entry.length && (n = in.read(entry, length, entry.length - length)) > 0; ) length += n;
        return length > HASH_ENTRY_LIMIT ? null : new String(entry, 0, length, StandardCharsets.US_ASCII);
    }

    static String sha256(FileChannel channel) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException("this JVM has no SHA-256", e);
        }
        ByteBuffer buffer = ByteBuffer.allocate(64 * 1024);
        while (channel.read(buffer) > 0) {
            buffer.flip();
            digest.update(buffer);
            buffer.clear();
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) hex.append(HEX.charAt((b >> 4) & 0xF)).append(HEX.charAt(b & 0xF));
        return hex.toString();
    }

    /** Whether {@code text} is a SHA-256 in lower-case hex; without a regex, whose set-up the first use would pay. */
    static boolean isSha256(String text) {
        if (text.length() != 64) return false;
        for (int i = 0; i < text.length(); i++) {
            if (HEX.indexOf(text.charAt(i)) < 0) return false;
        }
        return true;
    }
}
