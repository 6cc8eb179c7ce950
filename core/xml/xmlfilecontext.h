// One load or save of an XML document file: byte-order marks, UTF-16 in either
// byte order, a declared encoding (XML declaration or HTML meta tag), NUL
// removal, and the diagnostic entries of what was done.
#ifndef ORV_XML_XMLFILECONTEXT_H
#define ORV_XML_XMLFILECONTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#define XML_FILE_WRITING 0x10000u

class CXmlFileContext
{
public:
    CXmlFileContext() = default;
    CXmlFileContext(const CXmlFileContext&) = delete;
    CXmlFileContext& operator=(const CXmlFileContext&) = delete;

    // Reads path and converts it to UTF-8 text. False when the file cannot be
    // read; the entries say why.
    bool ReadTextFile(const char* path, std::string& text);
    // Writes the UTF-8 text to path in the form the document flags (byte-order
    // mark, UTF-16) or the text's own declaration ask for.
    bool WriteTextFile(const char* path, const std::string& text, uint32_t flags);

    const std::string& GetResult() const { return m_result; }
    uint32_t GetFlags() const { return m_flags; }

    // Encoding a text declares in its XML declaration or in an HTML meta
    // Content-Type, or "" when it declares none. Only length bytes are read.
    static std::string GetDeclaredEncoding(const char* text, size_t length);

private:
    bool OpenForReading(const char* path);
    bool OpenForWriting(const char* path, const std::string& text);
    bool ReadText(std::string& text);
    bool ReadRaw(size_t units, std::string& bytes);
    bool WriteText(const std::string& text);
    bool WriteRaw(std::string& bytes, size_t units);
    bool Convert(const char* target, const char* source, const void* units, size_t length, std::string& out,
                 int32_t& lost);
    void ReportError(int error);
    bool Close();
    void AddResult(const char* entry, const char* const* attrs, size_t pairs, bool update = false);

    struct FileCloser {
        void operator()(FILE* file) const
        {
            if (file != nullptr)
                fclose(file);
        }
    };
    std::unique_ptr<FILE, FileCloser> m_file;
    uint32_t m_flags = 0;
    size_t m_size = 0;
    size_t m_position = 0;
    size_t m_unitSize = 1;
    size_t m_unitCount = 0;
    std::string m_result;
    std::string m_encoding;
};

#endif
