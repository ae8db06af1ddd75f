import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.LocalDateTime;
import java.time.ZoneOffset;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import java.util.zip.CRC32;
import java.util.zip.Deflater;

/**
 * Writes a ZIP of one folder whose bytes depend on the folder's names and contents alone: entries
 * sorted by name, every one dated at the given time (in UTC, as the DOS time and as the extended
 * timestamp that unzip reads), files mode 0644 and folders 0755 whatever the disk says, no owner,
 * no access or change times. The ZIPs of CMake's archive writer carry the files' access and change
 * times, which no build can fix.
 *
 * <pre>
 * java ZipFolder.java OUTPUT.zip PARENT TOP EPOCH_SECONDS
 *     zips PARENT/TOP as entries TOP/..., dated EPOCH_SECONDS
 * </pre>
 */
public final class ZipFolder {
    private static final int VERSION_NEEDED = 20;
    private static final int MADE_ON_UNIX = 3 << 8 | VERSION_NEEDED;
    private static final int UTF8_NAMES = 0x0800;
    private static final int EXTENDED_TIMESTAMP = 0x5455;

    private ZipFolder() {}

    private static final class Entry {
        final String name;
        final boolean folder;
        final byte[] stored;
        final int method;
        final long crc;
        final long size;
        long offset;

        Entry(String name, Path path) throws IOException {
            this.name = name;
            this.folder = Files.isDirectory(path);
            byte[] data = folder ? new byte[0] : Files.readAllBytes(path);
            CRC32 crc32 = new CRC32();
            crc32.update(data);
            this.crc = crc32.getValue();
            this.size = data.length;
            if (folder) {
                this.stored = data;
                this.method = 0;
            } else {
                this.stored = deflate(data);
                this.method = 8;
            }
        }
    }

    public static void main(String[] args) throws IOException {
        if (args.length != 4) {
            throw new IllegalArgumentException("usage: ZipFolder OUTPUT.zip PARENT TOP EPOCH_SECONDS");
        }
        Path output = Paths.get(args[0]);
        Path parent = Paths.get(args[1]);
        long epoch = Long.parseLong(args[3]);
        LocalDateTime time = LocalDateTime.ofEpochSecond(epoch, 0, ZoneOffset.UTC);
        if (time.getYear() < 1980 || time.getYear() > 2107) {
            throw new IllegalArgumentException("a ZIP entry cannot be dated " + time);
        }
        int dosTime = time.getHour() << 11 | time.getMinute() << 5 | time.getSecond() / 2;
        int dosDate = (time.getYear() - 1980) << 9 | time.getMonthValue() << 5 | time.getDayOfMonth();

        List<String> names;
        try (Stream<Path> walk = Files.walk(parent.resolve(args[2]))) {
            names = walk.map(path -> {
                String name = parent.relativize(path).toString().replace('\\', '/');
                return Files.isDirectory(path) ? name + "/" : name;
            }).sorted().collect(Collectors.toList());
        }
        if (names.size() > 0xFFFF) {
            throw new IllegalArgumentException("more entries than a ZIP without ZIP64 holds: " + names.size());
        }

        ByteArrayOutputStream zip = new ByteArrayOutputStream();
        List<Entry> entries = new ArrayList<>();
        for (String name : names) {
            Entry entry = new Entry(name, parent.resolve(name));
            entry.offset = zip.size();
            byte[] nameBytes = name.getBytes(StandardCharsets.UTF_8);
            int32(zip, 0x04034b50);
            int16(zip, VERSION_NEEDED);
            header(zip, entry, nameBytes, dosTime, dosDate, 9);
            zip.write(nameBytes);
            timestamp(zip, epoch);
            zip.write(entry.stored);
            entries.add(entry);
        }
        long directoryStart = zip.size();
        for (Entry entry : entries) {
            byte[] nameBytes = entry.name.getBytes(StandardCharsets.UTF_8);
            int32(zip, 0x02014b50);
            int16(zip, MADE_ON_UNIX);
            int16(zip, VERSION_NEEDED);
            header(zip, entry, nameBytes, dosTime, dosDate, 9);
            int16(zip, 0); // comment
            int16(zip, 0); // disk
            int16(zip, 0); // internal attributes
            int mode = entry.folder ? 040755 : 0100644;
            int32(zip, (long) mode << 16 | (entry.folder ? 0x10 : 0));
            int32(zip, entry.offset);
            zip.write(nameBytes);
            timestamp(zip, epoch);
        }
        long directorySize = zip.size() - directoryStart;
        if (zip.size() > 0xFFFFFFFFL) {
            throw new IllegalArgumentException("larger than a ZIP without ZIP64 holds: " + zip.size() + " bytes");
        }
        int32(zip, 0x06054b50);
        int16(zip, 0);
        int16(zip, 0);
        int16(zip, entries.size());
        int16(zip, entries.size());
        int32(zip, directorySize);
        int32(zip, directoryStart);
        int16(zip, 0);
        Files.write(output, zip.toByteArray());
    }

    /** The fields from the flags to the extra field's length, the same in both headers. */
    private static void header(ByteArrayOutputStream zip, Entry entry, byte[] name, int dosTime, int dosDate,
            int extraLength) {
        int16(zip, UTF8_NAMES);
        int16(zip, entry.method);
        int16(zip, dosTime);
        int16(zip, dosDate);
        int32(zip, entry.crc);
        int32(zip, entry.stored.length);
        int32(zip, entry.size);
        int16(zip, name.length);
        int16(zip, extraLength);
    }

    /** The extended timestamp with the modification time alone, 9 bytes. */
    private static void timestamp(ByteArrayOutputStream zip, long epoch) {
        int16(zip, EXTENDED_TIMESTAMP);
        int16(zip, 5);
        zip.write(1);
        int32(zip, epoch);
    }

    private static byte[] deflate(byte[] data) {
        Deflater deflater = new Deflater(Deflater.BEST_COMPRESSION, true);
        try {
            deflater.setInput(data);
            deflater.finish();
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[64 * 1024];
            while (!deflater.finished()) {
                out.write(buffer, 0, deflater.deflate(buffer));
            }
            return out.toByteArray();
        } finally {
            deflater.end();
        }
    }

    private static void int16(ByteArrayOutputStream out, int value) {
        write(out, value, 2);
    }

    private static void int32(ByteArrayOutputStream out, long value) {
        write(out, value, 4);
    }

    private static void write(ByteArrayOutputStream out, long value, int bytes) {
        for (int i = 0; i < bytes; i++) {
            out.write((int) (value >>> (8 * i)) & 0xFF);
        }
    }
}
