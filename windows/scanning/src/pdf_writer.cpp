/*
 * Builds a PDF in memory with qpdf and writes it to an already open C stream, with one page per
 * JPEG in input order. For each picture, an image stream holds the JPEG bytes unchanged, a short
 * content stream scales and paints that image, and a page dictionary whose MediaBox and CropBox
 * match the picture's size ties the two together. With no pictures the written document has no
 * pages. Any std::exception from the library ends the write and comes back as false.
 */
#include "pdf_writer.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>

namespace scanning_pdf {

// Width and height are written as given, both as the image's pixel size and as the page size in
// points.
bool WritePdf(const std::vector<PdfImage>& images, std::FILE* out, const std::string& name) {
    try {
        QPDF pdf;
        pdf.emptyPDF();
        for (const PdfImage& page : images) {
            const long long w = page.width;
            const long long h = page.height;
            QPDFObjectHandle image = QPDFObjectHandle::newStream(&pdf);
            QPDFObjectHandle dict = image.getDict();
            dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
            dict.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
            dict.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
            dict.replaceKey("/ColorSpace",
                            QPDFObjectHandle::newName(page.gray ? "/DeviceGray" : "/DeviceRGB"));
            dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
            // The JPEG goes in as it is: its bytes are the stream, decoded by the reader's DCT filter.
            image.replaceStreamData(page.jpeg, QPDFObjectHandle::newName("/DCTDecode"),
                                    QPDFObjectHandle::newNull());

            // The cm matrix maps the image's unit square to w by h points from the origin, so the
            // picture fills the page exactly; for 612 by 792 the stream reads "q 612 0 0 792 0 0
            // cm /Im0 Do Q", and q/Q keep the scaling local.
            const std::string content =
                "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im0 Do Q\n";
            QPDFObjectHandle contents = QPDFObjectHandle::newStream(&pdf, content);
            QPDFObjectHandle xobjects = QPDFObjectHandle::newDictionary();
            // Each page gets its own resource dictionary, so every page can use the same name /Im0
            // for its own picture.
            xobjects.replaceKey("/Im0", image);
            QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
            resources.replaceKey("/XObject", xobjects);
            QPDFObjectHandle box = QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                QPDFObjectHandle::newInteger(w), QPDFObjectHandle::newInteger(h)});
            QPDFObjectHandle pageObject = QPDFObjectHandle::newDictionary();
            pageObject.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
            pageObject.replaceKey("/MediaBox", box);
            // CropBox gets its own copy of the array instead of the same direct object under two
            // keys.
            pageObject.replaceKey("/CropBox", box.shallowCopy());
            pageObject.replaceKey("/Contents", contents);
            pageObject.replaceKey("/Resources", resources);
            // The page must be an indirect object before it joins the page tree; false appends it
            // after the pages already added.
            pdf.addPage(pdf.makeIndirectObject(pageObject), false);
        }
        // The final false leaves the FILE open for the caller to close.
        QPDFWriter writer(pdf, name.c_str(), out, false);
        writer.setStaticID(false);
        writer.write();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace scanning_pdf
