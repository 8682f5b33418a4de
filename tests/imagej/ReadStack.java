// Opens a TIFF file with ImageJ, as Fiji's File > Open does, and reports
// what ImageJ made of it: the stack's dimensions, whether it opens as a
// hyperstack, each slice's label, and every pixel's raw bits.
//
//   java -Djava.awt.headless=true -cp /usr/share/java/ij.jar ReadStack.java IN.tif PIXELS.out
//
// Standard output, one fact a line ("key value"); labels as the hex digits
// of their UTF-8 bytes so that any text survives. PIXELS.out receives the
// slices in stack order, row by row, each value's 32 bits little-endian.
import ij.ImagePlus;
import ij.ImageStack;
import ij.io.Opener;
import ij.process.ImageProcessor;

import java.io.BufferedOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;

public class ReadStack {
  public static void main(String[] args) throws IOException {
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    ImagePlus imp = new Opener().openImage(args[0]);
    if (imp == null) {
      out.println("opened false");
      return;
    }
    out.println("opened true");
    out.println("channels " + imp.getNChannels());
    out.println("slices " + imp.getNSlices());
    out.println("frames " + imp.getNFrames());
    out.println("width " + imp.getWidth());
    out.println("height " + imp.getHeight());
    out.println("bitdepth " + imp.getBitDepth());
    out.println("hyperstack " + (imp.getOpenAsHyperStack() || imp.isHyperStack()));
    ImageStack stack = imp.getStack();
    out.println("stack " + stack.getSize());
    try (OutputStream pixels = new BufferedOutputStream(new FileOutputStream(args[1]))) {
      for (int i = 1; i <= stack.getSize(); i++) {
        String label = stack.getSliceLabel(i);
        StringBuilder hex = new StringBuilder();
        if (label != null)
          for (byte b : label.getBytes(StandardCharsets.UTF_8)) hex.append(String.format("%02x", b & 0xFF));
        out.println("label " + i + " " + hex);
        ImageProcessor ip = stack.getProcessor(i);
        Object data = ip.getPixels();
        if (!(data instanceof float[])) {
          out.println("pixeltype " + data.getClass().getSimpleName());
          continue;
        }
        float[] values = (float[]) data;
        ByteBuffer buf = ByteBuffer.allocate(4 * values.length).order(ByteOrder.LITTLE_ENDIAN);
        for (float v : values) buf.putInt(Float.floatToRawIntBits(v));
        pixels.write(buf.array());
      }
    }
  }
}
