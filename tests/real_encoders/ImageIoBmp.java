// Writes a BMP with Java's own ImageIO encoder, the one writer in Debian
// that makes run-length-encoded 4-bit and top-down bitmaps.
//
// Usage: java -cp imageio_bmp.jar ImageIoBmp IN OUT KIND
//   IN    any picture ImageIO reads (PNG); for rle4 and rle8 an indexed
//         PNG of at most 16 or 256 colours
//   KIND  rle4 | rle8 | top-down-24 | bitfields-565 | bitfields-32
// Exit status 0 when OUT was written; otherwise a Java exception.

import java.awt.image.BufferedImage;
import java.awt.image.IndexColorModel;
import java.io.File;
import java.nio.ByteOrder;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.plugins.bmp.BMPImageWriteParam;
import javax.imageio.stream.ImageOutputStream;

public final class ImageIoBmp {
    public static void main(String[] args) throws Exception {
        if (args.length != 3)
            throw new IllegalArgumentException("usage: ImageIoBmp IN OUT KIND");
        final BufferedImage source = ImageIO.read(new File(args[0]));
        if (source == null)
            throw new IllegalArgumentException(args[0] + ": ImageIO cannot read it");
        final ImageWriter writer = ImageIO.getImageWritersByFormatName("bmp").next();
        final BMPImageWriteParam param = (BMPImageWriteParam) writer.getDefaultWriteParam();
        param.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
        final BufferedImage image;
        switch (args[2]) {
        case "rle4":
            param.setCompressionType("BI_RLE4");
            image = withIndexBits(source, 4);
            break;
        case "rle8":
            param.setCompressionType("BI_RLE8");
            image = withIndexBits(source, 8);
            break;
        case "top-down-24":
            param.setCompressionType("BI_RGB");
            param.setTopDown(true);
            image = redrawn(source, BufferedImage.TYPE_3BYTE_BGR);
            break;
        case "bitfields-565":
            param.setCompressionType("BI_BITFIELDS");
            image = redrawn(source, BufferedImage.TYPE_USHORT_565_RGB);
            break;
        case "bitfields-32":
            param.setCompressionType("BI_BITFIELDS");
            image = redrawn(source, BufferedImage.TYPE_INT_RGB);
            break;
        default:
            throw new IllegalArgumentException("unknown kind " + args[2]);
        }
        try (ImageOutputStream out = ImageIO.createImageOutputStream(new File(args[1]))) {
            out.setByteOrder(ByteOrder.LITTLE_ENDIAN);
            writer.setOutput(out);
            writer.write(null, new IIOImage(image, null, null), param);
        }
    }

    private static BufferedImage redrawn(BufferedImage source, int type) {
        final BufferedImage image = new BufferedImage(source.getWidth(), source.getHeight(), type);
        image.createGraphics().drawImage(source, 0, 0, null);
        return image;
    }

    // The same palette and indices, packed `bits` to a pixel: ImageIO's RLE
    // encoders want exactly that depth, and PNG readers give 8 bits.
    private static BufferedImage withIndexBits(BufferedImage source, int bits) {
        if (!(source.getColorModel() instanceof IndexColorModel))
            throw new IllegalArgumentException("an indexed picture is needed");
        final IndexColorModel palette = (IndexColorModel) source.getColorModel();
        // Writers may pad the palette; what counts is the highest index used.
        int colours = 1;
        for (int y = 0; y < source.getHeight(); ++y)
            for (int x = 0; x < source.getWidth(); ++x)
                colours = Math.max(colours, source.getRaster().getSample(x, y, 0) + 1);
        if (colours > (1 << bits))
            throw new IllegalArgumentException(colours + " colours do not fit in " + bits + " bits");
        final int size = palette.getMapSize();
        final byte[] r = new byte[size], g = new byte[size], b = new byte[size];
        palette.getReds(r);
        palette.getGreens(g);
        palette.getBlues(b);
        final IndexColorModel packed = new IndexColorModel(bits, colours, r, g, b);
        final BufferedImage image = new BufferedImage(source.getWidth(), source.getHeight(),
                bits == 8 ? BufferedImage.TYPE_BYTE_INDEXED : BufferedImage.TYPE_BYTE_BINARY, packed);
        for (int y = 0; y < source.getHeight(); ++y)
            for (int x = 0; x < source.getWidth(); ++x)
                image.getRaster().setSample(x, y, 0, source.getRaster().getSample(x, y, 0));
        return image;
    }
}
