package com.tarvok.winstub;

import java.io.ByteArrayOutputStream;

/**
 * The stand-in's form of UTF-8, without the stand-in itself: this class loads no native library,
 * so a JVM on real Windows may use it too.
 */
public final class Utf8 {
    private Utf8() {}

    /**
     * UTF-8, except that a lone surrogate is written in the three-byte form of its own value
     * instead of being replaced; the stand-in decodes that form back to the same unit.
     */
    public static byte[] keeping(String text) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        text.codePoints().forEach(c -> {
            if (c < 0x80) {
                out.write(c);
            } else if (c < 0x800) {
                out.write(0xC0 | (c >> 6));
                out.write(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out.write(0xE0 | (c >> 12));
                out.write(0x80 | ((c >> 6) & 0x3F));
                out.write(0x80 | (c & 0x3F));
            } else {
                out.write(0xF0 | (c >> 18));
                out.write(0x80 | ((c >> 12) & 0x3F));
                out.write(0x80 | ((c >> 6) & 0x3F));
                out.write(0x80 | (c & 0x3F));
            }
        });
        return out.toByteArray();
    }
}
