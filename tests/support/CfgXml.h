/*
 * Parses an XML snippet with the APR XML parser, the same parser the engine reads its configuration
 * with, so loaders are tested on the element trees they really get (attribute order included).
 */
#ifndef ORV_TEST_SUPPORT_CFG_XML_H
#define ORV_TEST_SUPPORT_CFG_XML_H

#include <apr_general.h>
#include <apr_pools.h>
#include <apr_xml.h>

#include <cstring>
#include <string>

namespace orv_test {

class CfgXml {
 public:
  CfgXml() {
    apr_initialize();
    apr_pool_create(&pool_, nullptr);
  }
  ~CfgXml() {
    apr_pool_destroy(pool_);
    apr_terminate();
  }
  CfgXml(const CfgXml &) = delete;
  CfgXml &operator=(const CfgXml &) = delete;

  // The root element of |text|, or nullptr when it is not well-formed. Lives as long as this object.
  const apr_xml_elem *Parse(const std::string &text) {
    apr_xml_parser *parser = apr_xml_parser_create(pool_);
    apr_xml_doc *doc = nullptr;
    if (apr_xml_parser_feed(parser, text.data(), text.size()) != APR_SUCCESS) return nullptr;
    if (apr_xml_parser_done(parser, &doc) != APR_SUCCESS || !doc) return nullptr;
    return doc->root;
  }
  apr_pool_t *pool() const { return pool_; }

 private:
  apr_pool_t *pool_ = nullptr;
};

}  // namespace orv_test

#endif
